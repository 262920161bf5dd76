/*
 * Turns floats into decimal text that reads back to the same float. shortest_digits takes the
 * shortest scientific output of std::to_chars and splits it into sign, significant digits and a
 * decimal-point position. positional lays those digits out without an exponent. float_record
 * either uses that layout with a forced fraction or builds its own d.ddde form. Zero, NaN and
 * infinities never reach the digit path.
 */
#include "common/float_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/internal_fault.hpp"

namespace tamsio {
namespace {

// value = (negative ? -1 : 1) * 0.d1d2d3... * 10^(point): `point` is where the
// decimal point sits relative to the first digit.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; never empty for non-zero values
  int point = 0;
};

Digits shortest_digits(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  TAMSIO_ASSERT(ec == std::errc(), "float to text failed");
  Digits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits.push_back(*p);
    ++p;
  }
  TAMSIO_ASSERT(p < end, "float text without exponent");
  const char* e = p + 1;
  if (e < end && *e == '+') ++e;
  int exponent = 0;
  std::from_chars(e, end, exponent);
  // The scientific form puts one digit before the point, so the point sits one past the exponent:
  // "1.25e+02" gives digits "125" and point 3.
  d.point = exponent + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // A point at or below zero needs leading zeros: digits "1" with point -3 give "0.0001".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

bool special(float value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

std::string float_plain(float value) {
  std::string out;
  if (special(value, out)) return out;
  if (value == 0.0f) return std::signbit(value) ? "-0" : "0";
  return positional(shortest_digits(value));
}

std::string float_record(float value) {
  std::string out;
  if (special(value, out)) return out;
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(value);
  const float magnitude = std::fabs(value);
  // Exponent form: 1e-5 has digits "1" and point -4, so it prints "1e-5" with no fraction.
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(d.point - 1);
    return out;
  }
  out = positional(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace tamsio
