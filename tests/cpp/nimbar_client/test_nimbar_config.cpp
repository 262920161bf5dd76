/*
 * Tests how NimbarConfig is read from JSON text and files, validated, written back as JSON and
 * rendered as debug text. One table of documents drives the main test. Each row is parsed from
 * memory with parse_json and also written to a scratch file and loaded with from_json, and its
 * outcome says whether both load, the parser refuses it, or validation refuses the parsed record.
 * The other tests round-trip written records, check the refusal of non-finite floats and of
 * unreadable or oversized files, bound the parser's memory under sanitizer allocation hooks, and
 * pin the exact to_text format. Errors are checked both as the outer message and as the full
 * chain, and log lines through log::Capture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "nimbar_client/config_test_support.hpp"
#include "nimbar_client/nimbar_config.hpp"
#include "nimbar_dsp/dsp_config.hpp"

namespace tamsio::nimbar {
namespace {

using testing::data_path;
using testing::kDefaultText;
using testing::ScratchDir;

// Log target under which the loader and the writer report failures. The PFA warning further down
// is logged under the DSP target instead.
constexpr const char* kLoaderTarget = "nimbar_client::nimbar_config";

// Expected fate of a table document: both readers succeed, the JSON reader refuses it before any
// record exists, or it yields a record that validation then refuses.
enum class Outcome { Loads, ParseFails, InvalidFails };

// One row of the document table. Only the member matching the outcome is used, so a Loads row
// leaves the message empty and a failing row leaves the change function empty.
struct JsonCase {
  const char* name;
  std::string json;
  Outcome outcome;
  // Loads: the expected record, as changes to the default one.
  std::function<void(NimbarConfig&)> change;
  // ParseFails: the parser's message; InvalidFails: the validation message.
  std::string message;
};

// Builds a Loads row. With no change function the document must equal a default-constructed
// record, as for "{}".
JsonCase loads(const char* name, std::string json, std::function<void(NimbarConfig&)> change = {}) {
  return {name, std::move(json), Outcome::Loads, std::move(change), ""};
}
// Builds a ParseFails row whose message is the parser's own error chain, without the file prefix
// that from_json adds.
JsonCase parse_fails(const char* name, std::string json, std::string message) {
  return {name, std::move(json), Outcome::ParseFails, {}, std::move(message)};
}
// Builds an InvalidFails row whose message is the first validation error, exactly as from_json
// returns it.
JsonCase invalid(const char* name, std::string json, std::string message) {
  return {name, std::move(json), Outcome::InvalidFails, {}, std::move(message)};
}

// Builds the whole table afresh on each call. The key lists are the exact text the parser prints
// after "expected one of". Two rows rest on arithmetic. First, 499999999 rounds to 5e8 because
// floats near 5e8 are 32 apart, so validation then accepts it. Second, the nesting row fails at
// column 75, the 64th '[' after the 11-character `{"bounds": ` prefix, so the parser stops long
// before the 100000 brackets end.
std::vector<JsonCase> json_cases() {
  const std::string section_keys =
      "`receiver`, `dsp`, `bounds`, `spatial_filter`, `elevation_interp`, `mirror`, "
      "`frame_assembler`, `eval`, `sdl`";
  const std::string receiver_keys =
      "`multicast`, `batch_size`, `recv_buffer_size`, `channel_capacity`, `use_msg_timestamp`, "
      "`peaks_per_frame`";
  const std::string dsp_keys =
      "`peaks_per_frame`, `pfa`, `iq_mask`, `vel_corr_file`, `vel_corr_factor`, "
      "`refl_scale_file`, `bandwidth_hz`, `elevation_fov_deg`, `force_positive_range`, "
      "`discard_first_n_peaks`";
  // Rows are grouped by outcome. Refusal rows give the 1-based line and column the parser reports.
  // For an unknown or duplicate key this is the key's closing quote: in `{"Receiver": {}}` it is
  // column 11. For a wrong scalar it is the value's last character: in `"batch_size": -1` it is
  // the 1 at column 30.
  return {
      // ---- documents that load ----
      loads("empty object", "{}"),
      loads("whitespace around the value", " \r\n\t{ }\n\n  "),
      loads("pfa rounded to the nearest float", R"({"dsp": {"pfa": 0.0001}})",
            [](NimbarConfig& c) { c.dsp.pfa = 0.0001f; }),
      loads("null optionals are absent",
            R"({"receiver": {"peaks_per_frame": null}, "dsp": {"pfa": null, "vel_corr_file": null},
                "bounds": {"range_min": null}})"),
      loads("floats rounded once from the text",
            // Through a double this would round to 1.0: the text lies just above
            // the midpoint between 1.0f and the next float.
            R"({"dsp": {"vel_corr_factor": 1.0000000596046447753906251},
                "bounds": {"range_max": 16777217, "range_min": 1e-50}})",
            [](NimbarConfig& c) {
              // The expected value is the float just above 1.0, which only rounding straight from
              // the decimal text gives.
              c.dsp.vel_corr_factor = std::nextafter(1.0f, 2.0f);
              // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the
              // tie rounds to the even one, 16777216.
              c.bounds.range_max = 16777216.0f;
              // 1e-50 lies far below the smallest subnormal float, so it reads as 0.0 rather than
              // an error, while -1e39 is refused as out of range.
              c.bounds.range_min = 0.0f;
            }),
      loads("integer limits and -0",
            R"({"receiver": {"recv_buffer_size": 18446744073709551615, "channel_capacity": -0,
                "batch_size": 2, "peaks_per_frame": 65535},
                "spatial_filter": {"min_neighbors": 255}, "sdl": {"max_retries": 0}})",
            [](NimbarConfig& c) {
              // 18446744073709551615 is 2^64 - 1, the largest value accepted; one more is refused
              // by the "too large for 64 bits" row.
              c.receiver.recv_buffer_size = UINT64_MAX;
              c.receiver.channel_capacity = 0;  // refused by validation, see below
              c.receiver.batch_size = 2;
              c.receiver.peaks_per_frame = 65535;
              // 255 is the largest 8-bit value; 256 is refused by a parse row.
              c.spatial_filter.min_neighbors = 255;
              c.sdl.max_retries = 0;
            }),
      loads("escaped text", R"({"eval": {"report_dir": "a\u00e9\n\"q\"\\"}})",
            [](NimbarConfig& c) { c.eval.report_dir = "a\xc3\xa9\n\"q\"\\"; }),
      loads("smallest valid buffer and interpolation list",
            R"({"receiver": {"recv_buffer_size": 277},
                "elevation_interp": {"missing_elevations": [2, 252]}})",
            [](NimbarConfig& c) {
              // 277 is the smallest receive buffer validation takes; 276 is refused by an invalid
              // row.
              c.receiver.recv_buffer_size = 277;
              // 2 and 252 are the lowest and highest even indices that are not the boundaries 0
              // and 254, which validation refuses.
              c.elevation_interp.missing_elevations = {2, 252};
            }),
      loads("bandwidth that rounds into range", R"({"dsp": {"bandwidth_hz": 499999999}})",
            [](NimbarConfig& c) { c.dsp.bandwidth_hz = 5e8f; }),
      loads("literal IPv6 command endpoint", R"({"sdl": {"target_addr": "[fe80::1]:80"}})",
            [](NimbarConfig& c) { c.sdl.target_addr = "[fe80::1]:80"; }),
      loads("command endpoint with a scope id", R"({"sdl": {"target_addr": "[fe80::1%2]:80"}})",
            [](NimbarConfig& c) { c.sdl.target_addr = "[fe80::1%2]:80"; }),
      loads("surrogate pair", R"({"eval": {"report_dir": "\uD83D\uDE00"}})",
            [](NimbarConfig& c) { c.eval.report_dir = "\xf0\x9f\x98\x80"; }),
      loads("escaped backslash before u", R"({"eval": {"report_dir": "\\uDC00"}})",
            [](NimbarConfig& c) { c.eval.report_dir = "\\uDC00"; }),
      // Text is stored as given; the addresses and paths refuse a NUL where they are used.
      loads("NUL escape in a text", R"({"receiver": {"multicast": {"group_addr": "239.255.93.1\u0000zz"}}})",
            [](NimbarConfig& c) { c.receiver.multicast.group_addr = std::string("239.255.93.1\0zz", 15); }),

      // ---- documents the parser refuses ----
      parse_fails("key in the wrong case", R"({"Receiver": {}})",
                  "unknown field `Receiver`, expected one of " + section_keys +
                      " at line 1 column 11"),
      parse_fails("key its section does not list", "{\n  \"receiver\": {\"batch_size\": 4, \"bogus\": 1}\n}",
                  "unknown field `bogus` in `receiver`, expected one of " + receiver_keys +
                      " at line 2 column 39"),
      parse_fails("nested key in the wrong case", R"({"dsp": {"PFA": 0.001}})",
                  "unknown field `PFA` in `dsp`, expected one of " + dsp_keys +
                      " at line 1 column 14"),
      parse_fails("duplicate key", "{\"dsp\": {\"pfa\": 0.001,\n \"pfa\": 0.002}}",
                  "duplicate field `pfa` in `dsp` at line 2 column 6"),
      parse_fails("duplicate section", R"({"dsp": {}, "dsp": {}})",
                  "duplicate field `dsp` at line 1 column 17"),
      parse_fails("trailing comma", R"({"receiver": {"batch_size": 4,}})",
                  "Missing a name for object member at line 1 column 31"),
      parse_fails("missing value", "{\n\"dsp\": {\"pfa\": }\n}", "Invalid value at line 2 column 16"),
      parse_fails("two objects", "{}\n{}", "The document root must not be followed by other values at line 2 column 1"),
      parse_fails("empty document", "", "The document is empty at line 1 column 1"),
      parse_fails("NUL byte after the value", std::string("{}\0", 3),
                  "The document root must not be followed by other values at line 1 column 3"),
      parse_fails("string for an integer", R"({"receiver": {"batch_size": "32"}})",
                  "invalid type for `receiver.batch_size`: expected an unsigned 64-bit integer, "
                  "found a string at line 1 column 32"),
      parse_fails("decimal for an integer", R"({"spatial_filter": {"min_neighbors": 2.0}})",
                  "invalid type for `spatial_filter.min_neighbors`: expected an unsigned 8-bit "
                  "integer, found a decimal number at line 1 column 40"),
      parse_fails("too large for 8 bits", R"({"spatial_filter": {"min_neighbors": 256}})",
                  "invalid value for `spatial_filter.min_neighbors`: 256 is out of range for an "
                  "unsigned 8-bit integer at line 1 column 40"),
      parse_fails("too large for 16 bits", R"({"dsp": {"discard_first_n_peaks": 65536}})",
                  "invalid value for `dsp.discard_first_n_peaks`: 65536 is out of range for an "
                  "unsigned 16-bit integer at line 1 column 39"),
      parse_fails("negative batch size", R"({"receiver": {"batch_size": -1}})",
                  "invalid value for `receiver.batch_size`: -1 is out of range for an unsigned "
                  "64-bit integer at line 1 column 30"),
      parse_fails("too large for 64 bits", R"({"receiver": {"batch_size": 18446744073709551616}})",
                  "invalid value for `receiver.batch_size`: 18446744073709551616 is out of range "
                  "for an unsigned 64-bit integer at line 1 column 48"),
      parse_fails("list entry too large for 8 bits",
                  R"({"elevation_interp": {"missing_elevations": [2, 300]}})",
                  "invalid value for `elevation_interp.missing_elevations[1]`: 300 is out of range "
                  "for an unsigned 8-bit integer at line 1 column 51"),
      parse_fails("float beyond the float range", R"({"dsp": {"bandwidth_hz": -1e39}})",
                  "invalid value for `dsp.bandwidth_hz`: -1e39 is out of range for a 32-bit float "
                  "at line 1 column 30"),
      parse_fails("string for a float", R"({"bounds": {"range_min": "1"}})",
                  "invalid type for `bounds.range_min`: expected a number, found a string at line "
                  "1 column 28"),
      parse_fails("iq_mask too short", R"({"dsp": {"iq_mask": [true, false]}})",
                  "invalid length for `dsp.iq_mask`: expected 8 booleans, found 2 at line 1 "
                  "column 21"),
      parse_fails("iq_mask entry not a boolean",
                  R"({"dsp": {"iq_mask": [true, true, true, 1, true, true, true, true]}})",
                  "invalid type for `dsp.iq_mask[3]`: expected a boolean, found an integer at "
                  "line 1 column 40"),
      parse_fails("null for a plain field", R"({"mirror": {"enabled": null}})",
                  "invalid type for `mirror.enabled`: expected a boolean, found null at line 1 "
                  "column 27"),
      parse_fails("section not an object", R"({"sdl": ["1.2.3.4:5"]})",
                  "invalid type for `sdl`: expected a SdlConfig object, found an array at line 1 "
                  "column 9"),
      parse_fails("nested record not an object", R"({"receiver": {"multicast": "0.0.0.0"}})",
                  "invalid type for `receiver.multicast`: expected a MulticastReceiverConfig "
                  "object, found a string at line 1 column 36"),
      parse_fails("nesting beyond any record", R"({"bounds": )" + std::string(100000, '['),
                  "nesting deeper than 64 levels at line 1 column 75"),
      // Escapes must spell UTF-8: a surrogate only as the second half of a pair.
      parse_fails("lone low surrogate", R"({"eval": {"report_dir": "a\uDC00"}})",
                  "The surrogate pair in string is invalid at line 1 column 27"),
      parse_fails("lone high surrogate", R"({"eval": {"report_dir": "\uD800"}})",
                  "The surrogate pair in string is invalid at line 1 column 26"),
      parse_fails("high surrogate before a plain escape", R"({"eval": {"report_dir": "\uD800\u0041"}})",
                  "The surrogate pair in string is invalid at line 1 column 26"),
      parse_fails("low surrogate after a pair",
                  "{\"eval\": {\n  \"report_dir\": \"\\\"\\uD83D\\uDE00\\uDC00\"}}",
                  "The surrogate pair in string is invalid at line 2 column 32"),
      parse_fails("lone low surrogate in a key", R"({"\uDFFF": {}})",
                  "The surrogate pair in string is invalid at line 1 column 3"),
      parse_fails("document not an object", "[]",
                  "invalid type: expected a NimbarConfig object, found an array at line 1 column 1"),

      // ---- documents that parse but do not validate, in check order ----
      invalid("batch size below 2", R"({"receiver": {"batch_size": 1}})",
              "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"),
      invalid("first failing check wins",
              R"({"receiver": {"batch_size": 0, "channel_capacity": 0}, "dsp": {"elevation_fov_deg": 180}})",
              "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0"),
      invalid("receive buffer below the largest datagram", R"({"receiver": {"recv_buffer_size": 276}})",
              "recv_buffer_size must be at least 277 bytes, got 276"),
      invalid("no channel capacity", R"({"receiver": {"channel_capacity": 0}})",
              "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got 0"),
      invalid("bandwidth too low", R"({"dsp": {"bandwidth_hz": 4.9e8}})",
              "Invalid bandwidth 490000000 Hz. Must be in range [0.5 GHz, 10 GHz]"),
      invalid("bandwidth too high", R"({"dsp": {"bandwidth_hz": 1.00001e10}})",
              "Invalid bandwidth 10000100000 Hz. Must be in range [0.5 GHz, 10 GHz]"),
      invalid("field of view 180", R"({"dsp": {"elevation_fov_deg": 180}})",
              "Invalid elevation_fov_deg 180. Must be in range (0, 180)"),
      invalid("field of view 0", R"({"dsp": {"elevation_fov_deg": 0}})",
              "Invalid elevation_fov_deg 0. Must be in range (0, 180)"),
      invalid("bandwidth checked before the field of view",
              R"({"dsp": {"elevation_fov_deg": -2.5, "bandwidth_hz": 0}})",
              "Invalid bandwidth 0 Hz. Must be in range [0.5 GHz, 10 GHz]"),
      invalid("odd elevation index before a boundary",
              R"({"elevation_interp": {"missing_elevations": [4, 3, 0]}})",
              "Elevation index 3 must be even"),
      invalid("odd test first for 255", R"({"elevation_interp": {"missing_elevations": [255]}})",
              "Elevation index 255 must be even"),
      invalid("lower boundary", R"({"elevation_interp": {"missing_elevations": [2, 0, 3]}})",
              "Cannot interpolate elevation index 0 (boundary)"),
      invalid("upper boundary", R"({"elevation_interp": {"missing_elevations": [2, 254]}})",
              "Cannot interpolate elevation index 254 (boundary)"),
      invalid("host name for the command endpoint", R"({"sdl": {"target_addr": "fpga.local:1234"}})",
              "invalid fpga.target_addr: 'fpga.local:1234' (expected ip:port format)"),
      invalid("command endpoint without a port", R"({"sdl": {"target_addr": "192.168.1.128"}})",
              "invalid fpga.target_addr: '192.168.1.128' (expected ip:port format)"),
      invalid("command endpoint port out of range", R"({"sdl": {"target_addr": "10.0.0.1:65536"}})",
              "invalid fpga.target_addr: '10.0.0.1:65536' (expected ip:port format)"),
      invalid("IPv6 command endpoint without brackets", R"({"sdl": {"target_addr": "::1:80"}})",
              "invalid fpga.target_addr: '::1:80' (expected ip:port format)"),
      invalid("command endpoint cut at a NUL", R"({"sdl": {"target_addr": "10.0.0.1\u0000:80"}})",
              std::string("invalid fpga.target_addr: '10.0.0.1\0:80' (expected ip:port format)", 66)),
      invalid("command endpoint scope id beyond 32 bits",
              R"({"sdl": {"target_addr": "[fe80::1%4294967297]:80"}})",
              "invalid fpga.target_addr: '[fe80::1%4294967297]:80' (expected ip:port format)"),
  };
}

// Runs every table row through both readers. The file loader is expected to add the path and a
// "Failed to parse config file" prefix to parser errors, to pass validation errors through
// unchanged, and to log each failure.
TEST(NimbarConfigJson, TableOfDocuments) {
  ScratchDir dir;
  int n = 0;
  for (const JsonCase& c : json_cases()) {
    SCOPED_TRACE(c.name);
    // A counter gives each row its own file name, so a row never reads a file left by an earlier
    // one.
    const std::string path = dir.write("case" + std::to_string(n++) + ".json", c.json);
    // The capture opens before both calls so that log lines from either reader are seen. It is
    // recreated on each iteration, so a row sees only its own lines.
    log::Capture capture;
    auto parsed = NimbarConfig::parse_json(c.json);
    auto loaded = NimbarConfig::from_json(path);
    switch (c.outcome) {
      case Outcome::Loads: {
        // On failure the streamed chain shows why the parser refused a document that was expected
        // to load.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
        NimbarConfig expected;
        if (c.change) c.change(expected);
        EXPECT_EQ(*parsed, expected);
        // Comparing the text as well catches what == on floats cannot: -0.0 and 0.0 compare equal.
        EXPECT_EQ(parsed->to_text(), expected.to_text());
        // from_json validates after parsing, so the loaded record is compared only when validation
        // passes. The "integer limits and -0" row parses with channel_capacity 0 and therefore
        // does not load.
        if (parsed->validate()) {
          ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
          EXPECT_EQ(*loaded, expected);
        }
        break;
      }
      case Outcome::ParseFails:
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().chain(), c.message);
        ASSERT_FALSE(loaded.has_value());
        // The chain is the loader's prefix with the path, then the parser's message, joined by ":
        // ".
        EXPECT_EQ(loaded.error().chain(), "Failed to parse config file: " + path + ": " + c.message);
        // message() gives only the outermost layer of the chain.
        EXPECT_EQ(loaded.error().message(), "Failed to parse config file: " + path);
        EXPECT_TRUE(capture.contains(log::Level::Error, kLoaderTarget, loaded.error().chain()));
        break;
      case Outcome::InvalidFails:
        ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
        ASSERT_FALSE(loaded.has_value());
        // A validation error is returned alone, without the file's name.
        EXPECT_EQ(loaded.error().chain(), c.message);
        // validate on the parsed record must report the same first error that the loader returned.
        EXPECT_EQ(parsed->validate().error().chain(), c.message);
        EXPECT_TRUE(capture.contains(log::Level::Error, kLoaderTarget, c.message));
        break;
    }
  }
}

// What to_json_text writes, parse_json reads back to an equal record: every
// record of the table, and floats of every kind in every float field.
TEST(NimbarConfigJsonWriter, WrittenRecordsReadBackEqual) {
  // Records come from both loading and validation-refused rows. parse_json does not validate, and
  // a refused record still has to survive writing and reading.
  std::vector<NimbarConfig> records;
  for (const JsonCase& c : json_cases()) {
    if (c.outcome == Outcome::ParseFails) continue;
    records.push_back(*NimbarConfig::parse_json(c.json));
  }
  NimbarConfig text;
  // Covers text fields with a string holding a NUL, a tab, a quote, a backslash, DEL, the two-byte
  // character U+0085 and a four-byte character.
  const char kAwkward[] = "nul\0 tab\t quote\" backslash\\ \x7f \xc2\x85 \xf0\x9f\x98\x80";
  // sizeof - 1 keeps the embedded NUL and drops only the terminator; building from the pointer
  // alone would stop at the NUL.
  text.eval.report_dir = std::string(kAwkward, sizeof kAwkward - 1);
  text.mirror.group_addr = "";
  text.dsp.vel_corr_file = "C:\\corr.csv";
  records.push_back(text);
  // Floats: zero of both signs, the smallest subnormal, the largest finite, and
  // a spread of bit patterns.
  uint32_t bits = 0x9E3779B9u;
  // Builds 300 records, each filling the float fields from a pseudo-random stream; the first also
  // pins fixed extremes.
  for (int i = 0; i < 300; ++i) {
    NimbarConfig c;
    auto next = [&] {
      // A linear congruential step whose arithmetic wraps modulo 2^32. The 32 bits are then read
      // as a float, so signs, exponents and subnormals all occur.
      bits = bits * 1664525u + 1013904223u;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      // Patterns that decode to NaN or infinity become -0.0, since the writer refuses non-finite
      // values without its allow flag.
      return std::isfinite(f) ? f : -0.0f;
    };
    c.dsp.pfa = next();
    c.dsp.vel_corr_factor = next();
    c.dsp.bandwidth_hz = next();
    c.dsp.elevation_fov_deg = next();
    // For i == 0 these three fields take +0.0, the largest finite float and the smallest subnormal
    // instead of stream values.
    c.bounds.range_min = i == 0 ? 0.0f : next();
    c.bounds.range_max = i == 0 ? std::numeric_limits<float>::max() : next();
    c.bounds.doppler_min = i == 0 ? std::numeric_limits<float>::denorm_min() : next();
    // Every record keeps a negative zero here, so the sign of zero is always round-tripped.
    c.bounds.doppler_max = -0.0f;
    c.spatial_filter.range_threshold = next();
    c.elevation_interp.doppler_threshold = next();
    c.sdl.timeout_sec = next();
    records.push_back(c);
  }
  // Each record must be written without error and read back equal, both field by field and in its
  // text form. On failure the written JSON is streamed for inspection.
  for (const NimbarConfig& original : records) {
    auto text = original.to_json_text();
    ASSERT_TRUE(text.has_value()) << text.error().chain();
    auto read = NimbarConfig::parse_json(*text);
    ASSERT_TRUE(read.has_value()) << read.error().chain() << "\n" << *text;
    EXPECT_EQ(*read, original) << *text;
    EXPECT_EQ(read->to_text(), original.to_text());  // also tells -0.0 from 0.0
  }
}

// NaN and infinity have no JSON literal, so the writer refuses them unless asked to emit the bare
// tokens. The file writer passes the refusal on with its own prefix and logs it.
TEST(NimbarConfigJsonWriter, ValuesJsonCannotHoldAreErrorsUnlessAllowed) {
  NimbarConfig c;
  c.spatial_filter.doppler_threshold = std::numeric_limits<float>::quiet_NaN();
  c.bounds.range_max = -std::numeric_limits<float>::infinity();
  auto refused = c.to_json_text();
  ASSERT_FALSE(refused.has_value());
  // The error names only range_max, though the NaN threshold in spatial_filter is also present.
  EXPECT_EQ(refused.error().chain(), "`bounds.range_max` is -inf, which JSON cannot hold");
  auto allowed = c.to_json_text(/*allow_non_finite=*/true);
  ASSERT_TRUE(allowed.has_value());
  // With the flag the values appear as the bare tokens -Infinity and NaN, which are not standard
  // JSON.
  EXPECT_NE(allowed->find(R"("range_max": -Infinity)"), std::string::npos) << *allowed;
  EXPECT_NE(allowed->find(R"("doppler_threshold": NaN)"), std::string::npos) << *allowed;

  ScratchDir dir;
  log::Capture capture;
  const std::string path = dir.path("bad.json");
  // to_json fails with the same cause, wrapped in a write prefix that names the path.
  auto written = c.to_json(path);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().chain(),
            "Failed to write config file: " + path + ": `bounds.range_max` is -inf, which JSON cannot hold");
  EXPECT_TRUE(capture.contains(log::Level::Error, kLoaderTarget, written.error().chain()));
}

// Each case makes the read itself fail, before any parsing. The message names the path, the chain
// adds an OS or loader cause, and exactly one log line carries the full chain.
TEST(NimbarConfigJson, UnreadableFilesNameThePathAndTheCause) {
  ScratchDir dir;
  // The cases are an absent file, the scratch directory itself, and a file whose byte 0xE9 sits at
  // 0-based offset 28, right after "caf". Then come "{}" plus 1048575 spaces, one byte over the
  // limit, and an endless device that the same limit stops. Last is a loadable file's path
  // followed by a NUL and more text.
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {dir.path("missing.json"), "No such file or directory (os error 2)"},
      {dir.path(""), "Is a directory (os error 21)"},
      {dir.write("latin1.json", "{\"eval\": {\"report_dir\": \"caf\xe9\"}}"),
       "stream did not contain valid UTF-8 (invalid byte at offset 28)"},
      {dir.write("huge.json", "{}" + std::string(kMaxConfigFileSize - 1, ' ')),
       "file is larger than 1048576 bytes"},
      {"/dev/zero", "file is larger than 1048576 bytes"},
      // The part before the NUL names a file that would load.
      {dir.write("plain.json", "{}") + std::string("\0.bak", 5),
       "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto loaded = NimbarConfig::from_json(c.path);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().message(), "Failed to read config file: " + c.path);
    EXPECT_EQ(loaded.error().chain(), "Failed to read config file: " + c.path + ": " + c.cause);
    // messages() lists every line under the loader target, so matching a one-element vector shows
    // the failure is logged once and nothing else is.
    EXPECT_EQ(capture.messages(kLoaderTarget), std::vector<std::string>{loaded.error().chain()});
  }
}

// The size limit holds both for files and for text given straight to parse_json.
TEST(NimbarConfigJson, SizeLimitOfFileAndText) {
  ASSERT_EQ(kMaxConfigFileSize, 1048576u);
  ScratchDir dir;
  // 2 bytes of "{}" plus 1048574 spaces is exactly 1048576 bytes, the largest size accepted, and
  // it loads to the default record.
  const std::string at_limit = "{}" + std::string(kMaxConfigFileSize - 2, ' ');
  auto loaded = NimbarConfig::from_json(dir.write("at_limit.json", at_limit));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
  EXPECT_EQ(*loaded, NimbarConfig{});

  // One more space makes 1048577 bytes, which parse_json refuses without reading a file.
  auto parsed = NimbarConfig::parse_json(at_limit + " ");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().chain(), "document is larger than 1048576 bytes");
}

// Under a sanitizer every allocation passes through these hooks; the parser's
// peak is counted for the calling thread only.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));
// Both hooks are declared weak, so outside a sanitizer build their addresses are null and the test
// skips instead of failing to link.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

// Counting is per thread and switched on only around the parse, so allocations by other threads or
// by the test's own setup are not counted.
thread_local bool t_counting = false;
// Bytes currently held by the parse; t_peak keeps the largest total reached.
thread_local int64_t t_held = 0;
thread_local int64_t t_peak = 0;

// Malloc hook: adds the requested size and raises the peak when the held total grows past it.
void count_malloc(const volatile void*, size_t size) {
  if (!t_counting) return;
  t_held += static_cast<int64_t>(size);
  t_peak = std::max(t_peak, t_held);
}
// Free hook: the hook is not told the block's size, so it subtracts the size the allocator
// reports. Null frees are ignored.
void count_free(const volatile void* p) {
  if (t_counting && p) t_held -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}

// Builds two texts of about 256 KiB that are dense in values. It requires the peak heap use during
// parse_json to stay under 24 bytes per byte of text.
TEST(NimbarConfigJson, ParserMemoryGrowsWithItsTextOnly) {
  if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size)
    GTEST_SKIP() << "allocations are counted only in sanitizer builds";
  // A function-local static installs the hooks only once per process, so repeated runs of the test
  // do not install them again.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
  ASSERT_TRUE(installed);

  // The cheapest values per byte of text: a long list of one-digit numbers,
  // and a long list of empty arrays (refused, but only after the whole tree).
  constexpr size_t kSize = 256 * 1024;
  // Each "2," adds one list entry per two bytes. 2 fits in 8 bits, so this document parses.
  std::string numbers = R"({"elevation_interp": {"missing_elevations": [)";
  // Each "[]," adds an empty array per three bytes. bounds must be an object, so this document is
  // refused.
  std::string arrays = R"({"bounds": [)";
  while (numbers.size() < kSize) numbers += "2,";
  numbers += "2]}}";
  while (arrays.size() < kSize) arrays += "[],";
  arrays += "[]]}";
  for (const std::string* text : {&numbers, &arrays}) {
    // Both counters are reset before each text so the second text's peak does not include the
    // first.
    t_held = t_peak = 0;
    t_counting = true;
    auto parsed = NimbarConfig::parse_json(*text);
    t_counting = false;
    // Only the numbers text is expected to parse.
    EXPECT_EQ(parsed.has_value(), text == &numbers);
    // Peak bytes divided by text length. For example, a peak of 3 MiB over just over 256 KiB of
    // text gives about 12 per byte, within the bound.
    const double per_byte = static_cast<double>(t_peak) / static_cast<double>(text->size());
    EXPECT_LT(per_byte, 24.0) << t_peak << " bytes at the peak for " << text->size() << " bytes of text";
  }
}

// Validation succeeds for every PFA here. Outside [1e-6, 1e-3] it only logs a warning under the
// DSP target, and the bounds 1e-3 and 1e-6 draw none. The warning prints 1e-7 in plain decimal, as
// 0.0000001.
TEST(NimbarConfigValidate, PfaOutsideItsTypicalRangeOnlyWarns) {
  struct Case {
    float pfa;
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {0.01f, "Probability of False Alarm 0.01 is outside typical range [1e-6, 1e-3]"},
      {1e-7f, "Probability of False Alarm 0.0000001 is outside typical range [1e-6, 1e-3]"},
      {1e-3f, nullptr},
      {1e-6f, nullptr},
      {0.0001f, nullptr},
  };
  for (const auto& c : cases) {
    NimbarConfig config;
    config.dsp.pfa = c.pfa;
    log::Capture capture;
    EXPECT_TRUE(config.validate().has_value());
    std::vector<std::string> expected;
    if (c.warning) expected.push_back(c.warning);
    // The DSP target must carry exactly the expected lines, so an in-range value must log nothing
    // there.
    EXPECT_EQ(capture.messages("nimbar_dsp::dsp_config"), expected) << c.pfa;
    if (c.warning) {
      EXPECT_TRUE(capture.contains(log::Level::Warn, "nimbar_dsp::dsp_config", c.warning));
    }
  }
}

// Calls validate_dsp_config directly on a DspConfig. A NaN bandwidth is refused, and the message
// prints it as NaN.
TEST(NimbarConfigValidate, DspChecksHandleNotANumber) {
  nimbar::DspConfig dsp;
  dsp.bandwidth_hz = std::nanf("");
  auto r = nimbar::validate_dsp_config(dsp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid bandwidth NaN Hz. Must be in range [0.5 GHz, 10 GHz]");

  // Resets to defaults so that only the field of view differs.
  dsp = {};
  dsp.elevation_fov_deg = std::nanf("");  // passes the field-of-view test
  EXPECT_TRUE(nimbar::validate_dsp_config(dsp).has_value());
}

// The default record must validate. A copy must own its list and its optional string, so later
// changes to the source leave the copy as it was.
TEST(NimbarConfigValidate, DefaultsAreValidAndCopiesAreIndependent) {
  NimbarConfig config;
  EXPECT_TRUE(config.validate().has_value());
  config.elevation_interp.missing_elevations = {2, 4};
  config.dsp.vel_corr_file = "a.csv";
  // The copy is taken before the source's list and string grow.
  NimbarConfig copy = config;
  config.elevation_interp.missing_elevations.push_back(6);
  *config.dsp.vel_corr_file += "x";
  EXPECT_EQ(copy.elevation_interp.missing_elevations, (std::vector<uint8_t>{2, 4}));
  EXPECT_EQ(copy.dsp.vel_corr_file, "a.csv");
}

// The default record's text must match kDefaultText from the test support header character for
// character.
TEST(NimbarConfigText, DefaultRecord) { EXPECT_EQ(NimbarConfig{}.to_text(), kDefaultText); }

// Loads the full.json fixture, which sets every optional field, and checks the whole text form.
// Present optionals print as Some(...), whole floats keep ".0", and very small or large floats use
// exponents such as -1e-5 and 3.4028235e38. Backslashes and tabs inside strings are escaped.
TEST(NimbarConfigText, EveryOptionalPresent) {
  auto loaded = NimbarConfig::from_json(data_path("full.json"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
  EXPECT_EQ(
      loaded->to_text(),
      "NimbarConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { "
      "bind_addr: \"127.0.0.1:7400\", group_addr: \"239.255.7.4\", interface_addr: \"127.0.0.1\", "
      "source_addr: Some(\"127.0.0.9\") }, "
      "batch_size: 2, recv_buffer_size: 277, channel_capacity: 1, use_msg_timestamp: true, "
      "peaks_per_frame: Some(2048) }, dsp: DspConfig { peaks_per_frame: Some(1024), "
      "pfa: Some(0.0001), iq_mask: [false, true, true, true, true, true, true, false], "
      "vel_corr_file: Some(\"vel_corr.csv\"), vel_corr_factor: 0.75, "
      "refl_scale_file: Some(\"C:\\\\data\\\\refl\\tscale.csv\"), bandwidth_hz: 500000000.0, "
      "elevation_fov_deg: 179.5, force_positive_range: true, discard_first_n_peaks: Some(2) }, "
      "bounds: BoundsConfig { range_min: Some(0.0), range_max: Some(300.5), "
      "doppler_min: Some(-1e-5), doppler_max: Some(1e16), azimuth_deg_min: Some(-45.0), "
      "azimuth_deg_max: Some(45.0), elevation_deg_min: Some(-0.0001), "
      "elevation_deg_max: Some(3.4028235e38) }, spatial_filter: SpatialOutlierConfig { "
      "range_threshold: 1.0, doppler_threshold: 0.5, min_neighbors: 0 }, elevation_interp: "
      "ElevationInterpConfig { range_threshold: 7.5, doppler_threshold: 0.1, "
      "missing_elevations: [64, 128] }, mirror: MirrorConfig { enabled: true, "
      "group_addr: \"239.255.7.5:7401\", bind_addr: \"127.0.0.1:0\" }, frame_assembler: "
      "FrameAssemblerConfig { filter_invalid_points: false }, eval: EvalConfig { enabled: true, "
      "report_dir: \"/var/tmp/nimbar reports\" }, sdl: SdlConfig { target_addr: \"[::1]:1234\", "
      "timeout_sec: 2.5, max_retries: 255 } }");
}

TEST(NimbarConfigText, TextIsEscaped) {
  NimbarConfig config;
  static const char raw[] = "q\"b\\n\n\r\t\x01\x7f\0z\xc2\x85\xc3\xa9\xe2\x82\xac";
  // sizeof raw - 1 keeps the NUL inside the string and drops only the terminator.
  config.eval.report_dir = std::string(raw, sizeof raw - 1);
  const std::string text = config.to_text();
  EXPECT_NE(text.find("report_dir: \"q\\\"b\\\\n\\n\\r\\t\\u{1}\\u{7f}\\0z\\u{85}\xc3\xa9\xe2\x82\xac\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tamsio::nimbar
