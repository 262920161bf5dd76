// Strict reading of a configuration record from JSON text: the text is parsed
// into a small tree that remembers where each key and value ended, and the tree
// is matched against the record's field list. Exact keys at every level,
// unknown and duplicate keys refused, numbers checked against the range of
// their member's type, floats rounded once from their text. Every message ends
// with "at line L column C" (1-based, columns in characters).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "nimbar_client/config_fields.hpp"

namespace tamsio::nimbar::config_fields {

struct JsonNode;  // one value of the document
struct JsonTree;  // the whole document

// The document's tree, or the parser's message. A text over
// kMaxConfigFileSize is refused whole; nesting deeper than 64 levels, NUL
// bytes and strings that are not UTF-8 are refused where they occur.
Result<std::shared_ptr<const JsonTree>> parse_json_tree(std::string_view text);

// Matches one tree against records. Stops at the first mismatch, whose message
// is kept in `error`.
class JsonMatcher {
 public:
  JsonMatcher(std::string_view text, const JsonTree& tree) : text_(text), tree_(tree) {}

  std::optional<std::string> error;

  const JsonNode& root() const;

  // Each reads the value at `n` into `out`, naming `path` (dotted keys, "" for
  // the whole document) in its message when it does not fit.
  bool read(const JsonNode& n, std::string_view path, std::string& out);
  bool read(const JsonNode& n, std::string_view path, bool& out);
  bool read(const JsonNode& n, std::string_view path, uint8_t& out);
  bool read(const JsonNode& n, std::string_view path, uint16_t& out);
  bool read(const JsonNode& n, std::string_view path, uint64_t& out);
  bool read(const JsonNode& n, std::string_view path, float& out);
  bool read(const JsonNode& n, std::string_view path, std::array<bool, 8>& out);
  bool read(const JsonNode& n, std::string_view path, std::vector<uint8_t>& out);

  // null leaves the optional empty; anything else is read as a T.
  template <class T>
  bool read(const JsonNode& n, std::string_view path, std::optional<T>& out) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(n, path, value)) return false;
    out = std::move(value);
    return true;
  }

  // An object with some of R's keys; absent keys keep what `out` holds.
  template <Record R>
  bool read(const JsonNode& n, std::string_view path, R& out) {
    static constexpr auto keys = keys_of<R>();
    return object(n, path, ConfigRecord<R>::name, keys,
                  [&](std::string_view key, const JsonNode& value, const std::string& child) {
                    bool ok = false;
                    for_each_field<R>([&](const auto& f) {
                      if (f.key == key) ok = read(value, child, out.*f.member);
                    });
                    return ok;
                  });
  }

 private:
  using MemberReader = std::function<bool(std::string_view key, const JsonNode& value, const std::string& path)>;

  bool is_null(const JsonNode& n) const;
  // Walks an object's members: refuses keys outside `keys` and keys given
  // twice, and hands every other member to `member` with its path.
  bool object(const JsonNode& n, std::string_view path, std::string_view record,
              std::span<const std::string_view> keys, const MemberReader& member);
  bool fail(const std::string& what, size_t offset);
  bool type_error(const JsonNode& n, std::string_view path, std::string_view expected);
  template <class T>
  bool unsigned_int(const JsonNode& n, std::string_view path, T& out);

  std::string_view text_;
  const JsonTree& tree_;
};

// The record that `text` holds, read strictly (without the record's own
// validation); the error is the parser's or the matcher's message.
template <Record R>
Result<R> parse_json_record(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::move(tree).error();
  return catch_out_of_memory([&]() -> Result<R> {
    JsonMatcher matcher(text, **tree);
    R out;
    if (!matcher.read(matcher.root(), "", out)) return Error(*matcher.error);
    return out;
  });
}

}  // namespace tamsio::nimbar::config_fields
