// Floats in the system's messages: the shortest digits that read back to the
// same float, always in plain decimal notation ("2000000000", "22.5",
// "0.00001"), with "inf", "-inf" and "NaN" for the special values.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace tamsio::nimbar {

inline std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace tamsio::nimbar
