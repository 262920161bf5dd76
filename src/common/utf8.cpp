/*
 * Scans the bytes once, stepping over each well-formed sequence by the length its lead byte gives,
 * and returns the offset of the lead byte of the first ill-formed one.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace tamsio {

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF all land here, since none of them can lead
      // a well-formed sequence.
      return i;
    }
    // A sequence cut short by the end of the text is reported at its lead byte: "\xE2\x82" gives
    // 0.
    if (i + len > n) return i;
    // Example: E0 80 80 fails here, because its second byte is below A0, so it would be an
    // overlong form.
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace tamsio
