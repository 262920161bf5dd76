// The configuration's one-line text form, through the records' field lists.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/float_text.hpp"
#include "common/utf8.hpp"
#include "nimbar_client/config_text.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar::config_fields {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence: copied as it is, except the C1 control characters
    // (U+0080 to U+009F), which are escaped like the C0 ones. Bytes that do not
    // form UTF-8 are shown as \x{..}.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Length comes from the lead byte alone, so a stray continuation byte (0x80 to 0xBF) is taken
    // as a two-byte lead and fails this check. Only that one byte is shown as \x{..}, and the scan
    // resumes at the next byte.
    if (i + len > text.size() || first_invalid_utf8(text.substr(i, len))) {
      out += fmt::format("\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Items are joined by ", ". Byte lists print as numbers because uint8_t reaches the integer
// overload, not a character one.
template <class Seq>
void append_list(std::string& out, const Seq& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_text(out, item);
  }
  out += ']';
}

}  // namespace

void append_text(std::string& out, const std::string& v) { append_escaped(out, v); }
void append_text(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_text(std::string& out, uint8_t v) { out += std::to_string(v); }
void append_text(std::string& out, uint16_t v) { out += std::to_string(v); }
void append_text(std::string& out, uint64_t v) { out += std::to_string(v); }
void append_text(std::string& out, float v) { out += float_record(v); }
void append_text(std::string& out, const std::array<bool, 8>& v) { append_list(out, v); }
void append_text(std::string& out, const std::vector<uint8_t>& v) { append_list(out, v); }

}  // namespace tamsio::nimbar::config_fields

namespace tamsio::nimbar {

std::string NimbarConfig::to_text() const {
  std::string out;
  // The reserved size is only a capacity hint; the text can grow past it.
  out.reserve(1400);
  config_fields::append_text(out, *this);
  return out;
}

}  // namespace tamsio::nimbar
