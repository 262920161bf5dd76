// Recorder configuration: validation reports every problem at once with its
// text, in a fixed order; the display form and its size and duration texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "tamsio_recorder/recorder_config.hpp"

using namespace tamsio::recorder;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

constexpr uint64_t MB = kBytesPerMB;

// Every table row starts from this default configuration with a valid .tmso path, so each row
// differs only in the fields its lambda sets.
RecorderConfig base() {
  RecorderConfig c;
  c.output_path = "out/rec.tmso";
  return c;
}

// Applies the change to a fresh copy of base() and returns that copy.
template <class Change>
RecorderConfig with(Change change) {
  RecorderConfig c = base();
  change(c);
  return c;
}

}  // namespace

TEST(RecorderConfig, ValidationTable) {
  struct Case {
    const char* name;
    RecorderConfig config;
    std::vector<std::string> problems;
  };
  // The rows show several rules. An empty path gives two problems, and the extension check is case
  // sensitive. A name that is only '.tmso' counts as having no extension. Buffers of exactly 1 MiB
  // and 64 MiB are accepted, but one byte outside either bound is not. A per-file limit may equal
  // its total.
  const Case cases[] = {
      {"defaults", base(), {}},
      {"bin", with([](auto& c) { c.output_path = "rec.bin"; }), {}},
      {"empty path",
       with([](auto& c) { c.output_path = ""; }),
       {"Output path cannot be empty", "Output path must have a file extension (.bin or .tmso)"}},
      {"txt",
       with([](auto& c) { c.output_path = "out/rec.txt"; }),
       {"Invalid file extension '.txt'. Only '.bin' and '.tmso' are supported"}},
      {"upper case",
       with([](auto& c) { c.output_path = "rec.BIN"; }),
       {"Invalid file extension '.BIN'. Only '.bin' and '.tmso' are supported"}},
      {"no extension",
       with([](auto& c) { c.output_path = "rec"; }),
       {"Output path must have a file extension (.bin or .tmso)"}},
      {"dot file", with([](auto& c) { c.output_path = "dir/.tmso"; }),
       {"Output path must have a file extension (.bin or .tmso)"}},
      {"zero counts",
       with([](auto& c) {
         // A count of zero is an error in the configuration itself. Each field gives one message,
         // in field order.
         c.frames_per_file = 0;
         c.duration_per_file = 0;
         c.max_total_frames = 0;
         c.max_total_duration = 0;
       }),
       {"frames_per_file must be greater than 0", "duration_per_file must be greater than 0",
        "max_total_frames must be greater than 0", "max_total_duration must be greater than 0"}},
      {"buffer 1 MiB", with([](auto& c) { c.buffer_size = MB; }), {}},
      {"buffer 64 MiB", with([](auto& c) { c.buffer_size = 64 * MB; }), {}},
      {"buffer below 1 MiB",
       with([](auto& c) { c.buffer_size = MB - 1; }),
       {"buffer_size should be at least 1MB for reasonable performance"}},
      {"buffer 0", with([](auto& c) { c.buffer_size = 0; }),
       {"buffer_size should be at least 1MB for reasonable performance"}},
      {"buffer above 64 MiB",
       with([](auto& c) { c.buffer_size = 64 * MB + 1; }),
       {"buffer_size should not exceed 64MB to avoid excessive memory usage"}},
      {"sizes below 1 MiB",
       with([](auto& c) {
         // 1048575 is one byte short of 1 MiB, and 0 is below it too. The pair check also fires
         // because 1048575 exceeds 0, which makes three problems.
         c.size_per_file = MB - 1;
         c.max_total_size = 0;
       }),
       {"size_per_file must not be less than 1 MB", "max_total_size must not be less than 1 MB",
        "size_per_file (1048575) cannot be greater than max_total_size (0)"}},
      {"sizes of 1 MiB", with([](auto& c) { c.size_per_file = c.max_total_size = MB; }), {}},
      {"frames pair",
       with([](auto& c) {
         c.frames_per_file = 100;
         c.max_total_frames = 50;
       }),
       {"frames_per_file (100) cannot be greater than max_total_frames (50)"}},
      {"equal pairs",
       with([](auto& c) {
         c.frames_per_file = c.max_total_frames = 5;
         c.duration_per_file = c.max_total_duration = 5;
         c.size_per_file = c.max_total_size = 5 * MB;
       }),
       {}},
      {"every problem at once",
       with([](auto& c) {
         // The problems come out in a fixed order: path, zero counts, buffer, then the pair
         // checks, whatever order the fields are set in here. The duration gives only its zero
         // error, because 0 does not exceed 60.
         c.output_path = "x.txt";
         c.frames_per_file = 10;
         c.max_total_frames = 9;
         c.duration_per_file = 0;
         c.buffer_size = 65 * MB;
         c.size_per_file = 3 * MB;
         c.max_total_size = 2 * MB;
         c.max_total_duration = 60;
       }),
       {"Invalid file extension '.txt'. Only '.bin' and '.tmso' are supported",
        "duration_per_file must be greater than 0",
        "buffer_size should not exceed 64MB to avoid excessive memory usage",
        "frames_per_file (10) cannot be greater than max_total_frames (9)",
        "size_per_file (3145728) cannot be greater than max_total_size (2097152)"}},
      {"duration pair",
       with([](auto& c) {
         c.duration_per_file = 3600;
         c.max_total_duration = 60;
       }),
       {"duration_per_file (3600) cannot be greater than max_total_duration (60)"}},
  };
  for (const auto& c : cases) {
    // config_problems must give exactly the listed texts in order, and validate succeeds just when
    // that list is empty.
    EXPECT_EQ(config_problems(c.config), c.problems) << c.name;
    auto valid = validate(c.config);
    EXPECT_EQ(valid.has_value(), c.problems.empty()) << c.name;
  }
}

TEST(RecorderConfig, FailureLogsTheWholeBlockAndJoinsTheProblems) {
  const RecorderConfig c = with([](auto& c) {
    c.output_path = "rec";
    c.frames_per_file = 0;
  });
  Capture capture;
  // The returned error joins a heading and each problem with newlines. The log instead gets the
  // heading, the display block and each problem prefixed by ' - ', as separate Error records.
  auto valid = validate(c);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(),
            "RecorderConfig validation failed:\n"
            "Output path must have a file extension (.bin or .tmso)\n"
            "frames_per_file must be greater than 0");
  // Only Error records are compared; records at other levels are ignored.
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Error) errors.push_back(r.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"RecorderConfig validation failed", display(c),
                                              " - Output path must have a file extension (.bin or .tmso)",
                                              " - frames_per_file must be greater than 0"}));
}

TEST(RecorderConfig, Display) {
  // Defaults: a timestamped output name, every limit unlimited and a 4 MB buffer.
  EXPECT_EQ(display(base()),
            "RecorderConfig {\n"
            "  Output: out/rec.tmso (with timestamp)\n"
            "  Per-file limits:\n"
            "    Frames: unlimited\n"
            "    Duration: unlimited\n"
            "    Size: unlimited\n"
            "  Total limits:\n"
            "    Frames: unlimited\n"
            "    Duration: unlimited\n"
            "    Size: unlimited\n"
            "  Buffer size: 4.0 MB\n"
            "}");
  // Traced: 90 s is 1m 30s, 1536 MB is 1.5 GB and 7322 s is 2h 2m 2s (7200 + 120 + 2). Without the
  // timestamp, the Output line keeps its trailing space.
  const RecorderConfig limited = with([](auto& c) {
    c.timestamp_filename = false;
    c.frames_per_file = 100;
    c.duration_per_file = 90;
    c.size_per_file = 1536 * MB;
    c.max_total_frames = 1000;
    c.max_total_duration = 7322;
    c.max_total_size = 3 * MB;
    c.buffer_size = MB;
  });
  EXPECT_EQ(display(limited),
            "RecorderConfig {\n"
            "  Output: out/rec.tmso \n"
            "  Per-file limits:\n"
            "    Frames: 100\n"
            "    Duration: 1m 30s\n"
            "    Size: 1.5 GB\n"
            "  Total limits:\n"
            "    Frames: 1000\n"
            "    Duration: 2h 2m 2s\n"
            "    Size: 3.0 MB\n"
            "  Buffer size: 1.0 MB\n"
            "}");
}

TEST(RecorderConfig, SizeAndDurationTexts) {
  // Below 1024 the byte count is exact; above it the value is divided by 1024 per unit and shown
  // with one decimal. 1048575 bytes is 1023.999 KB, which rounds to 1024.0 KB without moving to
  // MB. TB is the top unit, so 2^50 bytes is 1024.0 TB and UINT64_MAX is about 2^24 TB.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {MB - 1, "1024.0 KB"},
      {4'194'304, "4.0 MB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {uint64_t{1} << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
  // Hours do not roll into days, so 90061 s is 25h 1m 1s. Once a larger unit shows, the smaller
  // ones show even at zero.
  const std::pair<uint64_t, const char*> durations[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {90061, "25h 1m 1s"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

// The product is exact up to UINT64_MAX / MB; one more megabyte saturates at UINT64_MAX instead of
// wrapping.
TEST(RecorderConfig, MegabytesSaturate) {
  EXPECT_EQ(mb_to_bytes(0), 0u);
  EXPECT_EQ(mb_to_bytes(4), 4'194'304u);
  EXPECT_EQ(mb_to_bytes(UINT64_MAX / MB), (UINT64_MAX / MB) * MB);
  EXPECT_EQ(mb_to_bytes(UINT64_MAX / MB + 1), UINT64_MAX);
}
