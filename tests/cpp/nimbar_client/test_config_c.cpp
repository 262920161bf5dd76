// The C face of the configuration, driven in-process so that the record behind
// a handle can be read back through its text form.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "nimbar_client/cbind/config_handle.hpp"
#include "nimbar_client/config_test_support.hpp"
#include "tamsio_api.h"

namespace tamsio::nimbar {
namespace {

using testing::data_path;
using testing::kDefaultText;
using testing::ScratchDir;

// Log target of the C face's own warnings and errors; errors raised inside the configuration
// loader are logged under a different target (see the missing-file case below).
constexpr const char* kCTarget = "nimbar_client::cbind::config_cpp";

using Setter = std::function<void(NimbarConfigHandle*, const rapidjson::Value&)>;

// Each adapter turns a typed C setter into a Setter that the JSON table can drive; the row's value
// must already have the matching JSON type, because no conversion is attempted here.
Setter text(void (*f)(NimbarConfigHandle*, const char*)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) { f(h, v.GetString()); };
}
Setter flag(void (*f)(NimbarConfigHandle*, bool)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) { f(h, v.GetBool()); };
}
// JSON numbers are read as double and then narrowed to float, so a value such as 0.1 reaches the
// setter as the nearest float.
Setter single(void (*f)(NimbarConfigHandle*, float)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) {
    f(h, static_cast<float>(v.GetDouble()));
  };
}
Setter size(void (*f)(NimbarConfigHandle*, size_t)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) { f(h, v.GetUint64()); };
}
// GetUint is cast down without a range check, so a table value of 70000 would reach the setter as
// 70000 - 65536 = 4464.
Setter u16(void (*f)(NimbarConfigHandle*, uint16_t)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) {
    f(h, static_cast<uint16_t>(v.GetUint()));
  };
}
// Same truncation as u16 but modulo 256: 300 would arrive as 44.
Setter u8(void (*f)(NimbarConfigHandle*, uint8_t)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) {
    f(h, static_cast<uint8_t>(v.GetUint()));
  };
}
// Each array element is cast to a byte, and the setter receives the vector's pointer and length.
Setter bytes(void (*f)(NimbarConfigHandle*, const uint8_t*, size_t)) {
  return [f](NimbarConfigHandle* h, const rapidjson::Value& v) {
    std::vector<uint8_t> data;
    for (const auto& e : v.GetArray()) data.push_back(static_cast<uint8_t>(e.GetUint()));
    f(h, data.data(), data.size());
  };
}

// Every setter of the C face, by the name the setter table uses.
const std::map<std::string, Setter>& c_setters() {
  // The map is built once on first use and shared by every test. A new C setter needs an entry
  // here and a row in setters.json, because one test pins the count at 38 and requires every entry
  // to be covered by the table.
  static const std::map<std::string, Setter> setters = {
      {"set_bind_addr", text(nimbar_config_set_bind_addr)},
      {"set_group_addr", text(nimbar_config_set_group_addr)},
      {"set_interface_addr", text(nimbar_config_set_interface_addr)},
      {"set_use_msg_timestamp", flag(nimbar_config_set_use_msg_timestamp)},
      {"set_batch_size", size(nimbar_config_set_batch_size)},
      {"set_recv_buffer_size", size(nimbar_config_set_recv_buffer_size)},
      {"set_receiver_channel_capacity", size(nimbar_config_set_receiver_channel_capacity)},
      {"set_peaks_per_frame", u16(nimbar_config_set_peaks_per_frame)},
      {"set_pfa", single(nimbar_config_set_pfa)},
      {"set_real_only_channels", bytes(nimbar_config_set_real_only_channels)},
      {"set_vel_corr_file", text(nimbar_config_set_vel_corr_file)},
      {"set_vel_corr_factor", single(nimbar_config_set_vel_corr_factor)},
      {"set_refl_scale_file", text(nimbar_config_set_refl_scale_file)},
      {"set_bandwidth_hz", single(nimbar_config_set_bandwidth_hz)},
      {"set_elevation_fov_deg", single(nimbar_config_set_elevation_fov_deg)},
      {"set_force_positive_range", flag(nimbar_config_set_force_positive_range)},
      {"set_discard_first_n_peaks", u16(nimbar_config_set_discard_first_n_peaks)},
      {"set_keep_invalid_points", flag(nimbar_config_set_keep_invalid_points)},
      {"set_range_min", single(nimbar_config_set_range_min)},
      {"set_range_max", single(nimbar_config_set_range_max)},
      {"set_doppler_min", single(nimbar_config_set_doppler_min)},
      {"set_doppler_max", single(nimbar_config_set_doppler_max)},
      {"set_azimuth_deg_min", single(nimbar_config_set_azimuth_deg_min)},
      {"set_azimuth_deg_max", single(nimbar_config_set_azimuth_deg_max)},
      {"set_elevation_deg_min", single(nimbar_config_set_elevation_deg_min)},
      {"set_elevation_deg_max", single(nimbar_config_set_elevation_deg_max)},
      {"set_spatial_range_threshold", single(nimbar_config_set_spatial_range_threshold)},
      {"set_spatial_doppler_threshold", single(nimbar_config_set_spatial_doppler_threshold)},
      {"set_spatial_min_neighbors", u8(nimbar_config_set_spatial_min_neighbors)},
      {"set_interp_range_threshold", single(nimbar_config_set_interp_range_threshold)},
      {"set_interp_doppler_threshold", single(nimbar_config_set_interp_doppler_threshold)},
      {"set_missing_elevations", bytes(nimbar_config_set_missing_elevations)},
      {"set_mirror_peaks", flag(nimbar_config_set_mirror_peaks)},
      {"set_mirror_group_addr", text(nimbar_config_set_mirror_group_addr)},
      {"set_mirror_bind_addr", text(nimbar_config_set_mirror_bind_addr)},
      {"set_eval_mode", flag(nimbar_config_set_eval_mode)},
      {"set_report_dir", text(nimbar_config_set_report_dir)},
      {"set_source_addr", text(nimbar_config_set_source_addr)},
  };
  return setters;
}

// Rows carry "setter", "value", "before" and "after". A missing file gives an empty string, which
// also fails to parse and trips the assertion.
rapidjson::Document setter_table() {
  std::ifstream in(data_path("setters.json"));
  std::stringstream ss;
  ss << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(ss.str().c_str());
  TAMSIO_ASSERT(!doc.HasParseError() && doc.IsArray(), "setters.json does not parse");
  return doc;
}

// No getter of the C face is used here; the record behind the handle is compared through its text
// form.
std::string text_of(const NimbarConfigHandle* h) { return h->config.to_text(); }

// Each row must change exactly one spot of the default text. If a row had before "x: 1" and after
// "x: 2", the expected text would be the default with that single fragment swapped.
TEST(NimbarConfigC, SetterTableThroughTheTextForm) {
  const auto table = setter_table();
  ASSERT_EQ(c_setters().size(), 38u);
  std::set<std::string> covered;
  const std::string default_text(kDefaultText);
  for (const auto& row : table.GetArray()) {
    const std::string name = row["setter"].GetString();
    SCOPED_TRACE(name);
    covered.insert(name);
    const std::string before = row["before"].GetString();
    const std::string after = row["after"].GetString();
    const size_t at = default_text.find(before);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(default_text.find(before, at + 1), std::string::npos) << "ambiguous: " << before;
    std::string expected = default_text;
    expected.replace(at, before.size(), after);

    // A fresh handle for every row, so no earlier setter's effect leaks into this row's expected
    // text.
    NimbarConfigHandle* config = nimbar_config_new();
    // at() throws for a name that is not in the map, so a table row naming an unknown setter fails
    // the test.
    c_setters().at(name)(config, row["value"]);
    EXPECT_EQ(text_of(config), expected);
    nimbar_config_free(config);
  }
  // Every name in covered is also in the map (at() enforces that), so equal sizes mean every
  // setter has at least one row.
  EXPECT_EQ(covered.size(), c_setters().size());
}

// All rows are applied in table order to one handle, so if a setter appeared twice its last row
// would win; the result must equal the record loaded from the equivalent JSON file.
TEST(NimbarConfigC, AllSettersMatchTheEquivalentFile) {
  const auto table = setter_table();
  NimbarConfigHandle* config = nimbar_config_new();
  for (const auto& row : table.GetArray())
    c_setters().at(row["setter"].GetString())(config, row["value"]);
  NimbarConfigHandle* loaded = nimbar_config_from_json(data_path("setters_equivalent.json").c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(text_of(config), text_of(loaded));
  nimbar_config_free(config);
  nimbar_config_free(loaded);
}

// Every call below must leave the default text untouched and log nothing, which the empty capture
// at the end checks.
TEST(NimbarConfigC, NullAndNonUtf8ArgumentsChangeNothing) {
  log::Capture capture;
  NimbarConfigHandle* config = nimbar_config_new();
  // Holds a byte above 0x7F with no continuation byte, which is invalid as UTF-8.
  const char* latin1 = "caf\xe9";
  for (auto f : {nimbar_config_set_bind_addr, nimbar_config_set_group_addr,
                 nimbar_config_set_interface_addr, nimbar_config_set_source_addr, nimbar_config_set_vel_corr_file,
                 nimbar_config_set_refl_scale_file, nimbar_config_set_mirror_group_addr,
                 nimbar_config_set_mirror_bind_addr, nimbar_config_set_report_dir}) {
    f(config, nullptr);
    f(config, latin1);
    // A null handle paired with a valid string.
    f(nullptr, "127.0.0.1:1");
  }
  // A null pointer with a nonzero length is ignored, unlike a real pointer with length 0, which
  // resets the list (see the tests below).
  nimbar_config_set_missing_elevations(config, nullptr, 4);
  nimbar_config_set_real_only_channels(config, nullptr, 4);
  EXPECT_EQ(text_of(config), kDefaultText);
  // A NULL handle is ignored by every setter.
  const auto table = setter_table();
  for (const auto& row : table.GetArray()) c_setters().at(row["setter"].GetString())(nullptr, row["value"]);
  // Freeing a null handle is accepted without effect.
  nimbar_config_free(nullptr);
  nimbar_config_free(config);
  EXPECT_TRUE(capture.records().empty());
}

// Only the first eight bytes are read as channel indices. Each valid index (0 to 7) clears its
// bit, and every other bit stays true. With {1, 9, 3}, bits 1 and 3 clear and 9 is warned about.
// With ten bytes, the eight zeros clear bit 0 only, duplicates are harmless, and 7 and 200 are
// never looked at, so nothing is warned. An empty list restores all true.
TEST(NimbarConfigC, RealOnlyChannelsLookAtTheFirstEightBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* mask;
    std::vector<std::string> warnings;
  } cases[] = {
      {{1, 9, 3}, "[true, false, true, false, true, true, true, true]",
       {"nimbar_config_set_real_only_channels: invalid channel index 9 ignored"}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 7, 200}, "[false, true, true, true, true, true, true, true]", {}},
      {{255, 8, 7}, "[true, true, true, true, true, true, true, false]",
       {"nimbar_config_set_real_only_channels: invalid channel index 255 ignored",
        "nimbar_config_set_real_only_channels: invalid channel index 8 ignored"}},
      {{}, "[true, true, true, true, true, true, true, true]", {}},
  };
  for (const auto& c : cases) {
    NimbarConfigHandle* config = nimbar_config_new();
    // Listing all eight channels first would leave every bit false if a later call merged into it;
    // each expected mask shows that the second call replaces it.
    const uint8_t all[] = {0, 1, 2, 3, 4, 5, 6, 7};
    nimbar_config_set_real_only_channels(config, all, sizeof all);  // replaced, not merged
    // The capture opens after the first call, so only the second call's warnings are compared.
    log::Capture capture;
    // Length 0 with a real pointer resets; a NULL pointer would be ignored.
    nimbar_config_set_real_only_channels(config, c.bytes.empty() ? all : c.bytes.data(),
                                         c.bytes.size());
    EXPECT_NE(text_of(config).find(std::string("iq_mask: ") + c.mask), std::string::npos) << c.mask;
    EXPECT_EQ(capture.messages(kCTarget), c.warnings);
    for (const auto& w : c.warnings) EXPECT_TRUE(capture.contains(log::Level::Warn, kCTarget, w));
    nimbar_config_free(config);
  }
}

// 200 bytes holding 0 to 199 are stored as 0 to 127; a later call with length 0 and a real pointer
// empties the list.
TEST(NimbarConfigC, MissingElevationsKeepTheFirst128Bytes) {
  NimbarConfigHandle* config = nimbar_config_new();
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  nimbar_config_set_missing_elevations(config, data.data(), data.size());
  EXPECT_EQ(config->config.elevation_interp.missing_elevations,
            std::vector<uint8_t>(data.begin(), data.begin() + 128));
  nimbar_config_set_missing_elevations(config, data.data(), 0);
  EXPECT_TRUE(config->config.elevation_interp.missing_elevations.empty());
  nimbar_config_free(config);
}

// A null path and a path with invalid UTF-8 are refused before any file access, each with its own
// message, and both give null.
TEST(NimbarConfigC, FromJsonFailuresAreLoggedAndGiveNull) {
  ScratchDir dir;
  {
    log::Capture capture;
    EXPECT_EQ(nimbar_config_from_json(nullptr), nullptr);
    EXPECT_EQ(nimbar_config_from_json("bad\xff.json"), nullptr);
    EXPECT_EQ(capture.messages(kCTarget),
              (std::vector<std::string>{"nimbar_config_from_json: null path pointer",
                                        "nimbar_config_from_json: path contains invalid UTF-8"}));
  }
  {
    // A missing file logs exactly two errors: the loader's message with the OS detail, then the C
    // face's summary, which repeats the loader's message without that detail.
    const std::string missing = dir.path("missing.json");
    log::Capture capture;
    EXPECT_EQ(nimbar_config_from_json(missing.c_str()), nullptr);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "nimbar_client::nimbar_config");
    EXPECT_EQ(records[0].message,
              "Failed to read config file: " + missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(records[1].level, log::Level::Error);
    EXPECT_EQ(records[1].target, kCTarget);
    EXPECT_EQ(records[1].message, "nimbar_config_from_json failed: Failed to read config file: " + missing);
  }
  {
    // A file that parses but fails validation also gives null, so from_json validates the record,
    // unlike the setters tested below.
    const std::string path = dir.write("batch.json", R"({"receiver": {"batch_size": 1}})");
    log::Capture capture;
    EXPECT_EQ(nimbar_config_from_json(path.c_str()), nullptr);
    EXPECT_EQ(capture.messages(kCTarget),
              std::vector<std::string>{"nimbar_config_from_json failed: batch_size must be at least "
                                       "2 (to hold a heartbeat + its embedded peaks), got 1"});
  }
}

// Setters store values as given, so 180 degrees and a batch size of 0 are kept; only validate()
// reports the batch size.
TEST(NimbarConfigC, SettersDoNotValidate) {
  NimbarConfigHandle* config = nimbar_config_new();
  nimbar_config_set_elevation_fov_deg(config, 180.0f);
  nimbar_config_set_batch_size(config, 0);
  EXPECT_EQ(config->config.dsp.elevation_fov_deg, 180.0f);
  EXPECT_EQ(config->config.validate().error().message(),
            "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0");
  nimbar_config_free(config);
}

}  // namespace
}  // namespace tamsio::nimbar
