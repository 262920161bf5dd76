// Writing a configuration record as JSON: every field of its field list in
// order, nested records as objects, absent optionals as null, floats in the
// shortest text that reads back to the same 32-bit float, two-space indent
// with lists on one line. What the JSON reader reads back to the same record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "nimbar_client/config_fields.hpp"

namespace tamsio::nimbar::config_fields {

// The JSON text being written, one key and value at a time.
class JsonOut {
 public:
  // With `allow_non_finite`, NaN and infinities are written as NaN, Infinity
  // and -Infinity (as Python's json module reads them) instead of failing.
  explicit JsonOut(bool allow_non_finite);
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  // The first float that JSON cannot hold, as "`path` is inf, which JSON
  // cannot hold"; none when `allow_non_finite`.
  const std::optional<std::string>& error() const;
  // The document written so far, with a final newline.
  std::string text() const;

  void begin_root();
  void begin(std::string_view key);  // a nested object under `key`
  void end();

  void value(std::string_view key, const std::string& v);
  void value(std::string_view key, bool v);
  void value(std::string_view key, uint8_t v);
  void value(std::string_view key, uint16_t v);
  void value(std::string_view key, uint64_t v);
  void value(std::string_view key, float v);
  void value(std::string_view key, const std::array<bool, 8>& v);
  void value(std::string_view key, const std::vector<uint8_t>& v);
  void null(std::string_view key);

  template <class T>
  void value(std::string_view key, const std::optional<T>& v) {
    if (v) {
      value(key, *v);
    } else {
      null(key);
    }
  }

  template <Record R>
  void value(std::string_view key, const R& r) {
    begin(key);
    fields(r);
    end();
  }

  // Each field of `r`, in order, into the object that is open.
  template <Record R>
  void fields(const R& r) {
    for_each_field<R>([&](const auto& f) { value(f.key, r.*f.member); });
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `r` as one JSON object and a final newline. A float that is not finite is an
// error naming its key unless `allow_non_finite`.
template <Record R>
Result<std::string> record_json_text(const R& r, bool allow_non_finite) {
  JsonOut out(allow_non_finite);
  out.begin_root();
  out.fields(r);
  out.end();
  if (out.error()) return Error(*out.error());
  return out.text();
}

}  // namespace tamsio::nimbar::config_fields
