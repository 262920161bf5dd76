/*
 * Implements the correction-file text helpers. decode is the shared step: trim uses it to walk
 * code points forward from the start and backward from the end, stopping at the first one that is
 * malformed or not white space. split_commas and parse_f32 work on raw bytes and never decode.
 * parse_f32 first checks a strict decimal grammar, then converts with strtof_l under a fixed C
 * locale.
 */
#include "nimbar_dsp/correction_text.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace tamsio::nimbar::correction_text {

namespace {

// Decodes one code point at `i`; returns its length, or 0 when malformed.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  // Bytes are read as unsigned so the lead-byte masks below compare correctly where char is
  // signed.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  char32_t min;
  // The lead byte fixes the sequence length and the smallest code point that length may carry. A
  // continuation byte (10xxxxxx) or 0xF8–0xFF in the lead position returns 0.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed instead of being read past the
  // end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values beyond U+10FFFF and surrogates. For example, C0 80 decodes to
  // 0, which is below the two-byte minimum 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Tests membership in the Unicode White_Space property as a list of its code points and ranges.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `t` is: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
bool is_decimal_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t mantissa_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  }
  // At least one digit is needed before or after the point, so ".", "+" and "" are rejected while
  // "5." and ".5" are accepted.
  if (mantissa_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
    // An exponent marker must be followed by digits: "1e" and "1e+" fail.
    if (exponent_digits == 0) return false;
  }
  // Anything left over, such as "1.5x", "inf" or "0x1p3", fails the grammar.
  return i == t.size();
}

locale_t c_locale() {
  // Created once on first use. Parsing through this locale keeps '.' as the decimal point whatever
  // locale the process has set.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view trim(std::string_view text) {
  char32_t cp;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t len = decode(text, begin, cp);
    // A malformed byte ends trimming, so trim never skips over bytes it cannot decode.
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const size_t len = decode(text, start, cp);
    // start + len must land exactly on `end`; otherwise the bytes before `end` are not one whole
    // code point, and trimming stops.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

Result<float> parse_f32(std::string_view text) {
  if (text.empty()) return Error("cannot parse float from empty string");
  if (!is_decimal_number(text)) return Error("invalid float literal");
  // strtof_l rounds correctly and gives infinity or zero outside the range;
  // the grammar check above keeps out everything it would accept beyond that.
  const std::string copy(text);
  // strtof_l needs a terminated string, and the view may point into a larger buffer, so the copy
  // supplies the terminator.
  return strtof_l(copy.c_str(), nullptr, c_locale());
}

}  // namespace tamsio::nimbar::correction_text
