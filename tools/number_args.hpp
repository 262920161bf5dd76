// Numbers in the command-line tools' arguments: the whole text must be the
// number. Each tool reports a refused value in its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamsio::tools {

// A decimal or floating-point number, or nothing.
inline std::optional<double> parse_double(const std::string& v) {
  try {
    size_t used = 0;
    const double d = std::stod(v, &used);
    if (used == v.size()) return d;
  } catch (...) {
  }
  return std::nullopt;
}

// A whole number from 0 to `max` (no sign), or nothing.
inline std::optional<uint64_t> parse_uint(const std::string& v, uint64_t max) {
  try {
    size_t used = 0;
    if (!v.empty() && v[0] != '-') {
      const unsigned long long n = std::stoull(v, &used);
      if (used == v.size() && n <= max) return n;
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tamsio::tools
