// Strict reading of a NimbarConfig from JSON text. RapidJSON's SAX reader
// checks the syntax and builds a small tree that remembers where each key and
// value ended; the tree is then matched against the records' field lists.
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "nimbar_client/config_json_reader.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar {
namespace config_fields {

// The parsed document, flat and in document order: a container's node is
// followed by the nodes of its contents. A node costs a fixed 36 bytes and
// every value but the last of its container takes at least two bytes of text,
// so the nodes hold about 18 bytes per byte of text at most; they sit in a
// deque, which never copies them to grow. The texts of strings, numbers and
// keys go into one arena reserved at the text's size, which they never exceed
// (an escape is never shorter than what it stands for).
struct JsonNode {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  uint32_t end = 0;        // just past a scalar; just past a container's opening bracket
  uint32_t text_at = 0;    // the number's text or the string's content, in the arena
  uint32_t text_size = 0;
  uint32_t key_at = 0;     // an object member's key, in the arena
  uint32_t key_size = 0;
  uint32_t key_end = 0;    // just past the key's closing quote
  uint32_t first = 0;      // a container's first child (equal to `after` when it is empty)
  uint32_t after = 0;      // index of the node that follows this value and its contents
};
static_assert(sizeof(JsonNode) == 36);

struct JsonTree {
  std::deque<JsonNode> nodes;
  std::string arena;

  std::string_view text(const JsonNode& n) const {
    return std::string_view(arena).substr(n.text_at, n.text_size);
  }
  std::string_view key(const JsonNode& n) const {
    return std::string_view(arena).substr(n.key_at, n.key_size);
  }
  // The children of container `n` are nodes[n.first], then each one's `after`
  // until n.after.
  size_t child_count(const JsonNode& n) const {
    size_t count = 0;
    for (uint32_t c = n.first; c < n.after; c = nodes[c].after) ++count;
    return count;
  }
};

namespace {

// Deeper nesting than any configuration needs is refused before it costs stack.
constexpr size_t kMaxDepth = 64;

// Reads the text as RapidJSON expects, except that a NUL byte inside the text
// is shown as a control character so that it is refused instead of being
// taken for the end of the input.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text) : text_(text) {}
  Ch Peek() const {
    if (pos_ >= text_.size()) return '\0';
    return text_[pos_] == '\0' ? '\x01' : text_[pos_];
  }
  Ch Take() {
    Ch c = Peek();
    if (pos_ < text_.size()) ++pos_;
    return c;
  }
  size_t Tell() const { return pos_; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// 1-based line and column of the character just before `offset` (the last
// character of a token that ends there), or of the character at `offset` when
// `at` is set (where the reader found something it could not take).
std::string position(std::string_view text, size_t offset, bool at = false) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = 0;
  for (size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  if (at) ++column;
  return fmt::format("at line {} column {}", line, column);
}

// The reader's own message for `code`, without its full stop.
std::string_view reader_message(rapidjson::ParseErrorCode code) {
  std::string_view what = rapidjson::GetParseError_En(code);
  if (!what.empty() && what.back() == '.') what.remove_suffix(1);
  return what;
}

// Offset of the backslash of the first unicode escape in the string that ends at
// `end` (just past its closing quote) that stands for a lone low surrogate.
// The reader already refuses a high surrogate without its low half.
size_t lone_surrogate_escape(std::string_view text, size_t end) {
  // The opening quote is the nearest quote before the closing one that is not
  // escaped, that is, not preceded by an odd number of backslashes.
  size_t open = end - 1;
  for (;;) {
    open = text.rfind('"', open - 1);
    if (open == std::string_view::npos) return end - 1;
    size_t slashes = 0;
    while (open - slashes > 0 && text[open - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) break;
  }
  auto hex4 = [&](size_t at) {
    unsigned unit = 0;
    std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
    return unit;
  };
  for (size_t i = open + 1; i + 1 < end; ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const unsigned unit = hex4(i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      i += 11;  // the pair, whose low half the reader has checked
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return i;
    } else {
      i += 5;
    }
  }
  return end - 1;  // not reached for the strings the reader hands over
}

class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  TreeBuilder(std::string_view text, const TextStream& stream) : text_(text), stream_(stream) {
    tree_.arena.reserve(text.size());
  }

  bool Null() { return add(JsonNode::Kind::Null); }
  bool Bool(bool b) {
    if (!add(JsonNode::Kind::Bool)) return false;
    tree_.nodes.back().boolean = b;
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    if (!add(JsonNode::Kind::Number)) return false;
    store(s, len, tree_.nodes.back().text_at, tree_.nodes.back().text_size);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!valid_text(s, len) || !add(JsonNode::Kind::String)) return false;
    store(s, len, tree_.nodes.back().text_at, tree_.nodes.back().text_size);
    return true;
  }
  bool StartObject() { return open(JsonNode::Kind::Object); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!valid_text(s, len)) return false;
    store(s, len, key_at_, key_size_);
    key_end_ = static_cast<uint32_t>(stream_.Tell());
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonNode::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  JsonTree take_tree() && { return std::move(tree_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // A string's escapes may spell a lone surrogate, which is not UTF-8: point
  // at its escape, as the reader does for a broken pair.
  bool valid_text(const char* s, size_t len) {
    if (is_valid_utf8(std::string_view(s, len))) return true;
    const size_t at = lone_surrogate_escape(text_, stream_.Tell());
    error_ = fmt::format("{} {}", reader_message(rapidjson::kParseErrorStringUnicodeSurrogateInvalid),
                         position(text_, at, true));
    return false;
  }
  void store(const char* s, size_t len, uint32_t& at, uint32_t& size) {
    at = static_cast<uint32_t>(tree_.arena.size());
    size = static_cast<uint32_t>(len);
    tree_.arena.append(s, len);
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      // The bracket is not taken yet: point at it.
      error_ = fmt::format("nesting deeper than {} levels {}", kMaxDepth,
                           position(text_, stream_.Tell(), true));
      return false;
    }
    if (!add(kind)) return false;
    stack_.push_back(static_cast<uint32_t>(tree_.nodes.size() - 1));
    return true;
  }
  bool close() {
    tree_.nodes[stack_.back()].after = static_cast<uint32_t>(tree_.nodes.size());
    stack_.pop_back();
    return true;
  }
  bool add(JsonNode::Kind kind) {
    const bool container = kind == JsonNode::Kind::Array || kind == JsonNode::Kind::Object;
    JsonNode n;
    n.kind = kind;
    // The reader announces a container before it takes the opening bracket.
    n.end = static_cast<uint32_t>(stream_.Tell() + (container ? 1 : 0));
    n.first = n.after = static_cast<uint32_t>(tree_.nodes.size() + 1);
    if (!stack_.empty() && tree_.nodes[stack_.back()].kind == JsonNode::Kind::Object) {
      n.key_at = key_at_;
      n.key_size = key_size_;
      n.key_end = key_end_;
    }
    tree_.nodes.push_back(n);
    return true;
  }

  std::string_view text_;
  const TextStream& stream_;
  JsonTree tree_;
  std::vector<uint32_t> stack_;  // indices of the open containers
  uint32_t key_at_ = 0, key_size_ = 0, key_end_ = 0;
  std::optional<std::string> error_;
};

bool is_integer_text(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

const char* kind_name(const JsonTree& tree, const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return "a boolean";
    case JsonNode::Kind::Number: return is_integer_text(tree.text(n)) ? "an integer" : "a decimal number";
    case JsonNode::Kind::String: return "a string";
    case JsonNode::Kind::Array: return "an array";
    case JsonNode::Kind::Object: return "an object";
  }
  return "a value";
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// ---- the matcher -------------------------------------------------------------------

const JsonNode& JsonMatcher::root() const { return tree_.nodes.front(); }

bool JsonMatcher::is_null(const JsonNode& n) const { return n.kind == JsonNode::Kind::Null; }

bool JsonMatcher::fail(const std::string& what, size_t offset) {
  error = what + " " + position(text_, offset);
  return false;
}

bool JsonMatcher::type_error(const JsonNode& n, std::string_view path, std::string_view expected) {
  if (path.empty())
    return fail(fmt::format("invalid type: expected {}, found {}", expected, kind_name(tree_, n)), n.end);
  return fail(fmt::format("invalid type for `{}`: expected {}, found {}", path, expected,
                          kind_name(tree_, n)),
              n.end);
}

bool JsonMatcher::object(const JsonNode& n, std::string_view path, std::string_view record,
                         std::span<const std::string_view> keys, const MemberReader& member) {
  if (n.kind != JsonNode::Kind::Object)
    return type_error(n, path, fmt::format("a {} object", record));
  std::set<std::string_view> seen;
  for (uint32_t c = n.first; c < n.after; c = tree_.nodes[c].after) {
    const std::string_view key = tree_.key(tree_.nodes[c]);
    const JsonNode& value = tree_.nodes[c];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      std::string expected;
      for (auto k : keys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
      std::string where = path.empty() ? "" : fmt::format(" in `{}`", path);
      return fail(fmt::format("unknown field `{}`{}, expected one of {}", key, where, expected),
                  value.key_end);
    }
    if (!seen.insert(key).second) {
      std::string where = path.empty() ? "" : fmt::format(" in `{}`", path);
      return fail(fmt::format("duplicate field `{}`{}", key, where), value.key_end);
    }
    std::string child = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
    if (!member(key, value, child)) return false;
  }
  return true;
}

bool JsonMatcher::read(const JsonNode& n, std::string_view path, bool& out) {
  if (n.kind != JsonNode::Kind::Bool) return type_error(n, path, "a boolean");
  out = n.boolean;
  return true;
}

bool JsonMatcher::read(const JsonNode& n, std::string_view path, std::string& out) {
  if (n.kind != JsonNode::Kind::String) return type_error(n, path, "a string");
  out = tree_.text(n);
  return true;
}

template <class T>
bool JsonMatcher::unsigned_int(const JsonNode& n, std::string_view path, T& out) {
  constexpr int bits = std::numeric_limits<T>::digits;
  const std::string expected = fmt::format("an unsigned {}-bit integer", bits);
  if (n.kind != JsonNode::Kind::Number || !is_integer_text(tree_.text(n)))
    return type_error(n, path, expected);
  std::string_view s = tree_.text(n);
  uint64_t value = 0;
  bool in_range;
  if (s.front() == '-') {
    in_range = s.find_first_not_of('0', 1) == std::string_view::npos;  // only -0 fits
  } else {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    in_range = ec == std::errc() && end == s.data() + s.size() &&
               value <= std::numeric_limits<T>::max();
  }
  if (!in_range)
    return fail(fmt::format("invalid value for `{}`: {} is out of range for {}", path, s,
                            expected),
                n.end);
  out = static_cast<T>(value);
  return true;
}

bool JsonMatcher::read(const JsonNode& n, std::string_view path, uint8_t& out) {
  return unsigned_int(n, path, out);
}
bool JsonMatcher::read(const JsonNode& n, std::string_view path, uint16_t& out) {
  return unsigned_int(n, path, out);
}
bool JsonMatcher::read(const JsonNode& n, std::string_view path, uint64_t& out) {
  return unsigned_int(n, path, out);
}

// The number's text rounded once, to the nearest 32-bit float.
bool JsonMatcher::read(const JsonNode& n, std::string_view path, float& out) {
  if (n.kind != JsonNode::Kind::Number) return type_error(n, path, "a number");
  // The reader has checked the number's grammar; strtof_l rounds it once and
  // does not depend on the process's locale.
  const std::string number(tree_.text(n));
  const float value = strtof_l(number.c_str(), nullptr, c_locale());
  if (std::isinf(value))
    return fail(fmt::format("invalid value for `{}`: {} is out of range for a 32-bit float", path,
                            number),
                n.end);
  out = value;
  return true;
}

bool JsonMatcher::read(const JsonNode& n, std::string_view path, std::array<bool, 8>& out) {
  if (n.kind != JsonNode::Kind::Array) return type_error(n, path, "an array of 8 booleans");
  const size_t count = tree_.child_count(n);
  if (count != out.size())
    return fail(fmt::format("invalid length for `{}`: expected 8 booleans, found {}", path, count),
                n.end);
  std::array<bool, 8> mask{};
  size_t i = 0;
  for (uint32_t c = n.first; c < n.after; c = tree_.nodes[c].after, ++i)
    if (!read(tree_.nodes[c], fmt::format("{}[{}]", path, i), mask[i])) return false;
  out = mask;
  return true;
}

bool JsonMatcher::read(const JsonNode& n, std::string_view path, std::vector<uint8_t>& out) {
  if (n.kind != JsonNode::Kind::Array)
    return type_error(n, path, "an array of unsigned 8-bit integers");
  std::vector<uint8_t> list(tree_.child_count(n));
  size_t i = 0;
  for (uint32_t c = n.first; c < n.after; c = tree_.nodes[c].after, ++i)
    if (!read(tree_.nodes[c], fmt::format("{}[{}]", path, i), list[i])) return false;
  out = std::move(list);
  return true;
}

// ---- the tree ----------------------------------------------------------------------

Result<std::shared_ptr<const JsonTree>> parse_json_tree(std::string_view text) {
  // Offsets in the tree are 32-bit; a configuration is far smaller anyway.
  if (text.size() > kMaxConfigFileSize)
    return Error(fmt::format("document is larger than {} bytes", kMaxConfigFileSize));
  return catch_out_of_memory([&]() -> Result<std::shared_ptr<const JsonTree>> {
    TextStream stream(text);
    TreeBuilder builder(text, stream);
    rapidjson::Reader reader;
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag;
    if (!reader.Parse<kFlags>(stream, builder)) {
      if (builder.error()) return Error(*builder.error());
      // RapidJSON points at the offending character; count it in the column.
      return Error(fmt::format("{} {}", reader_message(reader.GetParseErrorCode()),
                               position(text, reader.GetErrorOffset(), true)));
    }
    return std::make_shared<const JsonTree>(std::move(builder).take_tree());
  });
}

}  // namespace config_fields

Result<NimbarConfig> NimbarConfig::parse_json(std::string_view text) {
  return config_fields::parse_json_record<NimbarConfig>(text);
}

}  // namespace tamsio::nimbar
