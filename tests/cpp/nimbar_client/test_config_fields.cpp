// A record known only to this test, described by a field list like the
// configuration's sections: each of its fields, whatever its form, is read
// from JSON, written to JSON and shown in the text form without any code of
// its own in the three walkers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "nimbar_client/config_fields.hpp"
#include "nimbar_client/config_json_reader.hpp"
#include "nimbar_client/config_json_writer.hpp"
#include "nimbar_client/config_text.hpp"

namespace probe {

// A record field inside Probe: it is written as a nested JSON object and shown in the text form as
// "Nested { on: true }".
struct Nested {
  bool on = true;
};

// The defaults cover each supported form. The label holds a quote so that escaping shows, and the
// optional members start empty, so they show as None in the text form and null in JSON.
struct Probe {
  uint64_t count = 7;
  uint8_t small = 3;
  std::optional<uint16_t> limit;
  float gain = 0.5f;
  std::optional<float> offset;
  std::string label = "a\"b";
  std::optional<std::string> file;
  std::array<bool, 8> mask{true, false, true, false, true, false, true, false};
  std::vector<uint8_t> rows{2, 4};
  Nested nested;
};

}  // namespace probe

namespace tamsio::nimbar::config_fields {

// The record's name appears in the text form and in type errors ("expected a Nested object").
template <>
struct ConfigRecord<probe::Nested> {
  static constexpr std::string_view name = "Nested";
  static constexpr auto fields = std::tuple{field("on", &probe::Nested::on)};
};

template <>
struct ConfigRecord<probe::Probe> {
  using R = probe::Probe;
  static constexpr std::string_view name = "Probe";
  // The tuple's order is the key order of the JSON output, of the text form and of the "expected
  // one of" list in the unknown-field error.
  static constexpr auto fields = std::tuple{
      field("count", &R::count),   field("small", &R::small), field("limit", &R::limit),
      field("gain", &R::gain),     field("offset", &R::offset), field("label", &R::label),
      field("file", &R::file),     field("mask", &R::mask),   field("rows", &R::rows),
      field("nested", &R::nested),
  };
};

namespace {

using probe::Probe;

std::string text_of(const Probe& p) {
  std::string out;
  append_text(out, p);
  return out;
}

// Extremes are chosen so that narrowing would show: UINT64_MAX must survive without passing
// through a double, 255 is the top of the 8-bit member, and 0.1 must compare equal to 0.1f after
// reading and be written back as "0.1".
TEST(ConfigFields, EveryListedFieldIsReadWrittenAndShown) {
  struct Case {
    const char* key;
    std::string json;                          // the value as read and as written
    std::string text;                          // the value in the text form
    std::function<bool(const Probe&)> holds;   // the member holds what was read
  };
  const std::vector<Case> cases = {
      {"count", "18446744073709551615", "18446744073709551615",
       [](const Probe& p) { return p.count == UINT64_MAX; }},
      {"small", "255", "255", [](const Probe& p) { return p.small == 255; }},
      {"limit", "900", "Some(900)", [](const Probe& p) { return p.limit == 900; }},
      {"gain", "0.1", "0.1", [](const Probe& p) { return p.gain == 0.1f; }},
      {"offset", "-2.5", "Some(-2.5)", [](const Probe& p) { return p.offset == -2.5f; }},
      {"label", "\"x\\ty\"", "\"x\\ty\"", [](const Probe& p) { return p.label == "x\ty"; }},
      {"file", "\"/tmp/f\"", "Some(\"/tmp/f\")", [](const Probe& p) { return p.file == "/tmp/f"; }},
      {"mask", "[false, false, false, false, false, false, false, true]",
       "[false, false, false, false, false, false, false, true]",
       [](const Probe& p) { return p.mask == std::array<bool, 8>{false, false, false, false, false, false, false, true}; }},
      {"rows", "[6, 8, 10]", "[6, 8, 10]", [](const Probe& p) { return p.rows == std::vector<uint8_t>{6, 8, 10}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Doubled braces are literal, so the count case parses {"count": 18446744073709551615}.
    auto read = parse_json_record<Probe>(fmt::format("{{\"{}\": {}}}", c.key, c.json));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(c.holds(*read));

    auto written = record_json_text(*read, false);
    ASSERT_TRUE(written) << written.error().message();
    // The newline and two-space indent tie the match to a top-level key.
    EXPECT_NE(written->find(fmt::format("\n  \"{}\": {}", c.key, c.json)), std::string::npos) << *written;
    auto again = parse_json_record<Probe>(*written);
    ASSERT_TRUE(again) << again.error().message();
    // Probe has no equality operator, so the round trip is checked by comparing text forms.
    EXPECT_EQ(text_of(*again), text_of(*read));

    // The leading space matches the key whether it follows "{ " or ", ".
    EXPECT_NE(text_of(*read).find(fmt::format(" {}: {}", c.key, c.text)), std::string::npos) << text_of(*read);
  }
}

// The list alone decides the keys, their order and the record's name in every face.
TEST(ConfigFields, TheListGivesKeysOrderAndNameToEveryFace) {
  EXPECT_EQ(text_of(Probe{}),
            "Probe { count: 7, small: 3, limit: None, gain: 0.5, offset: None, label: \"a\\\"b\", "
            "file: None, mask: [true, false, true, false, true, false, true, false], rows: [2, 4], "
            "nested: Nested { on: true } }");

  auto written = record_json_text(Probe{}, false);
  ASSERT_TRUE(written);
  // Empty optionals are written as null, arrays stay on one line, and the nested object is
  // indented by four spaces; the output ends with a newline.
  EXPECT_EQ(*written,
            "{\n  \"count\": 7,\n  \"small\": 3,\n  \"limit\": null,\n  \"gain\": 0.5,\n  \"offset\": null,\n"
            "  \"label\": \"a\\\"b\",\n  \"file\": null,\n"
            "  \"mask\": [true, false, true, false, true, false, true, false],\n  \"rows\": [2, 4],\n"
            "  \"nested\": {\n    \"on\": true\n  }\n}\n");

  // An unknown key lists every key in field order. A type error names its dotted path, as in
  // nested.on. 256 is refused as out of range for the 8-bit member rather than cut down, and a
  // top-level array is refused by the record's name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{\"nope\": 1}",
       "unknown field `nope`, expected one of `count`, `small`, `limit`, `gain`, `offset`, `label`, `file`, "
       "`mask`, `rows`, `nested` at line 1 column 7"},
      {"{\"nested\": {\"on\": 1}}", "invalid type for `nested.on`: expected a boolean, found an integer at line 1 column 19"},
      {"{\"nested\": 2}", "invalid type for `nested`: expected a Nested object, found an integer at line 1 column 12"},
      {"{\"small\": 256}",
       "invalid value for `small`: 256 is out of range for an unsigned 8-bit integer at line 1 column 13"},
      {"[]", "invalid type: expected a Probe object, found an array at line 1 column 1"},
  };
  for (const auto& [json, message] : refused) {
    auto read = parse_json_record<Probe>(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error().message(), message);
  }
}

}  // namespace
}  // namespace tamsio::nimbar::config_fields
