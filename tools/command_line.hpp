// The command lines of the kit's C++ tools (nimbar-sim, tamsio-pcap): each
// tool declares its flags and valued options once, and CommandLine walks argv
// with the rules they share:
//   - `-h` or `--help` anywhere prints the usage text and exits with status 0,
//     and `--version` the program's name and the kit's version in its package
//     form (0.7.1.dev0, as `pip` and `tamsio --version` show it);
//   - a flag stands alone, an option takes the next argument as its value
//     (`--port 5678`), whatever that argument looks like;
//   - a refused argument or value is reported once, through the tool's own
//     reporter, and the program exits with status 2.
// Numbers in values must be the whole text ("12x" is refused).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsio_proto/version.hpp"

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

class CommandLine {
 public:
  // Prints one refusal the tool's way (the program then exits with status 2).
  using Reporter = std::function<void(const std::string& message)>;

  // `usage` must outlive the command line; `program` names it in --version.
  CommandLine(std::string_view program, std::string_view usage, Reporter report)
      : program_(program), usage_(usage), report_(std::move(report)) {}

  // An argument that stands alone.
  CommandLine& flag(std::string name, std::function<void()> set) {
    flags_.emplace(std::move(name), std::move(set));
    return *this;
  }

  // An argument whose value is the next one; `set` may refuse it through fail().
  CommandLine& option(std::string name, std::function<void(const std::string& option, const std::string& value)> set) {
    options_.emplace(std::move(name), std::move(set));
    return *this;
  }

  // Accepts operands: arguments that do not begin with "--" and are not an
  // option's value. Without this, every argument is a flag or an option.
  CommandLine& operands() {
    operands_ = true;
    return *this;
  }

  // Walks argv in order, setting what each argument names; gives the operands.
  std::vector<std::string> parse(int argc, char** argv) const {
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::fputs(std::string(usage_).c_str(), stdout);
        std::exit(0);
      }
      if (arg == "--version") {
        std::fputs(fmt::format("{} {}\n", program_, package_version_text(kInterfaceVersion)).c_str(), stdout);
        std::exit(0);
      }
      if (const auto f = flags_.find(arg); f != flags_.end()) {
        f->second();
        continue;
      }
      if (operands_ && (arg.size() < 2 || arg.compare(0, 2, "--") != 0)) {
        operands.push_back(arg);
        continue;
      }
      if (i + 1 >= argc) fail(fmt::format("unknown option or missing value: {}", arg));
      const std::string value = argv[++i];
      const auto o = options_.find(arg);
      if (o == options_.end()) fail(fmt::format("unknown option: {}", arg));
      o->second(arg, value);
    }
    return operands;
  }

  // Reports `message` and ends the program with status 2.
  [[noreturn]] void fail(const std::string& message) const {
    report_(message);
    std::exit(2);
  }

  // A value that must be a number.
  double number(std::string_view option, const std::string& value) const {
    if (const auto d = parse_double(value)) return *d;
    fail(fmt::format("{} needs a number, got \"{}\"", option, value));
  }

  // A value that must be a whole number from 0 to `max`.
  uint64_t whole(std::string_view option, const std::string& value, uint64_t max) const {
    if (const auto n = parse_uint(value, max)) return *n;
    fail(fmt::format("{} needs a whole number from 0 to {}, got \"{}\"", option, max, value));
  }

  // A comma-separated list of whole numbers from 0 to `max`; empty items are skipped.
  std::vector<uint64_t> whole_list(std::string_view option, const std::string& value, uint64_t max) const {
    std::vector<uint64_t> out;
    size_t start = 0;
    while (start <= value.size()) {
      const size_t comma = value.find(',', start);
      const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!item.empty()) out.push_back(whole(option, item, max));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }

 private:
  std::string_view program_;
  std::string_view usage_;
  Reporter report_;
  std::map<std::string, std::function<void()>, std::less<>> flags_;
  std::map<std::string, std::function<void(const std::string&, const std::string&)>, std::less<>> options_;
  bool operands_ = false;
};

}  // namespace tamsio::tools
