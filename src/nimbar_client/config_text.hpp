// The configuration's one-line text form: each record as
// `Name { key: value, ... }` following its field list, text quoted and
// escaped, optionals as `Some(v)` or `None`, lists as `[a, b]`, floats always
// with a fraction (see float_record).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbar_client/config_fields.hpp"

namespace tamsio::nimbar::config_fields {

void append_text(std::string& out, const std::string& v);  // quoted and escaped
void append_text(std::string& out, bool v);
void append_text(std::string& out, uint8_t v);
void append_text(std::string& out, uint16_t v);
void append_text(std::string& out, uint64_t v);
void append_text(std::string& out, float v);
void append_text(std::string& out, const std::array<bool, 8>& v);
void append_text(std::string& out, const std::vector<uint8_t>& v);

template <class T>
void append_text(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_text(out, *v);
  out += ')';
}

template <Record R>
void append_text(std::string& out, const R& r) {
  out += ConfigRecord<R>::name;
  out += " { ";
  bool first = true;
  for_each_field<R>([&](const auto& f) {
    if (!first) out += ", ";
    first = false;
    out += f.key;
    out += ": ";
    append_text(out, r.*f.member);
  });
  out += " }";
}

}  // namespace tamsio::nimbar::config_fields
