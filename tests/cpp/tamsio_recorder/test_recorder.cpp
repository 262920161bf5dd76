// The recorder: the bytes it writes, its limits (per file before writing,
// totals before and after), file naming, file switches and their failures,
// and its log lines. Durations run on a fake clock; no test waits.
#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <ctime>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "tamsio_playback_base/data_log_format.hpp"
#include "support/recording_files.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_proto/tamsio.capnp.h"
#include "tamsio_recorder/recorder.hpp"

using namespace tamsio;
using namespace tamsio::test;
// Named one by one: the recorder's own TamsioRecorder must not hide the C
// interface's, which test files compiled in the same unit define.
using tamsio::recorder::kBytesPerMB;
using tamsio::recorder::kMaxBufferSize;
using tamsio::recorder::RecordStatus;
using tamsio::recorder::RecorderClock;
using tamsio::recorder::RecorderConfig;
using namespace std::chrono_literals;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {
constexpr uint64_t kMiB = kBytesPerMB;

std::string name(RecordStatus s) {
  switch (s) {
    case RecordStatus::Ok: return "OK";
    case RecordStatus::Split: return "SPLIT";
    case RecordStatus::Stop: return "STOP";
  }
  return "?";
}

// The frames of a data log file, read back without filtering.
std::vector<TamsioFrame> play(const std::string& path) {
  playback::Playback p(false);
  EXPECT_TRUE(p.open_file(path)) << path;
  std::vector<TamsioFrame> out;
  while (!p.next_frame()) out.push_back(p.current_frame());
  return out;
}

// Frames in each file of the directory, in name order.
std::vector<size_t> frames_per_file(const ScratchDir& dir) {
  std::vector<size_t> out;
  for (const auto& f : dir.files()) out.push_back(play(dir / f).size());
  return out;
}

RecorderConfig config_in(const ScratchDir& dir, const char* name = "rec.tmso") {
  RecorderConfig c;
  c.output_path = dir / name;
  c.timestamp_filename = false;
  return c;
}

// A frame whose encoded message is `points` points large.
TamsioFrame sized_frame(uint32_t index, uint32_t points) { return numbered_frame(index, points); }

// The recording's local start time as it appears in file names.
std::string stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

template <class T>
T le(const std::vector<uint8_t>& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// The library's own encoding of `frame`, built field by field through the
// generated setters in a fresh builder with a 1024-word first segment, in the
// order the frame's parts are written: header, config, points.
std::vector<uint8_t> library_encoding(const TamsioFrame& frame) {
  capnp::MallocMessageBuilder builder(1024);
  auto root = builder.initRoot<schema::TamsioFrame>();
  auto header = root.initHeader();
  header.setMessageType(static_cast<schema::MessageType>(frame.header.message_type));
  header.setFrameIndex(frame.header.frame_index);
  header.setDeviceType(static_cast<int8_t>(frame.header.device_type));
  header.setDeviceSerial(frame.header.device_serial);
  auto ts = header.initTimestamp();
  ts.setSeconds(frame.header.timestamp_seconds);
  ts.setNanoseconds(frame.header.timestamp_nanoseconds);
  auto version = [](schema::Version::Builder out, const Version& v) {
    out.setMajor(v.major);
    out.setMinor(v.minor);
    out.setPatch(v.patch);
    out.setKindStage(v.kind_stage());
  };
  version(header.initProtoVersion(), frame.header.proto_version);
  version(header.initApiVersion(), frame.header.api_version);
  version(header.initFirmwareVersion(), frame.header.firmware_version);
  version(header.initHdlVersion(), frame.header.hdl_version);
  root.initConfig().setText(capnp::Text::Reader(frame.config.c_str(), frame.config.size()));
  if (!frame.points.empty()) {
    auto list = root.initPoints(static_cast<unsigned>(frame.points.size()));
    for (unsigned i = 0; i < list.size(); ++i) {
      const Point& p = frame.points[i];
      auto out = list[i];
      out.setNanosecsSinceFrame(p.nanosecs_since_frame);
      out.setPointIndex(p.point_index);
      out.setX(p.x);
      out.setY(p.y);
      out.setZ(p.z);
      out.setRadialVel(p.radial_vel);
      out.setSnrLinear(p.snr_linear);
      out.setCalibratedReflectance(p.calibrated_reflectance);
      out.setNoiseMeanEstimate(p.noise_mean_estimate);
      out.setMinRampSnr(p.min_ramp_snr);
      out.setDropReason(static_cast<schema::DropCode>(p.drop_reason));
    }
  }
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// The file's bytes at their offsets: prefix, file header, then the records.
TEST(Recorder, ByteLayoutOfAWrittenFile) {
  ScratchDir dir;
  FakeClock clock;
  const TamsioFrame first = numbered_frame(41);
  const TamsioFrame second = numbered_frame(42);
  {
    auto r = recorder::TamsioRecorder::create(config_in(dir), clock.clock());
    ASSERT_TRUE(r);
    ASSERT_EQ(name(*r->record_frame(first)), "OK");
    ASSERT_EQ(name(*r->record_frame(second)), "OK");
    ASSERT_TRUE(std::move(*r).finalize());
  }
  ASSERT_EQ(dir.files(), std::vector<std::string>{"rec.tmso"});
  const auto bytes = read_bytes(dir / "rec.tmso");
  const auto payload1 = encoded(first), payload2 = encoded(second);
  ASSERT_EQ(bytes.size(), 36 + 26 + payload1.size() + 26 + payload2.size());

  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TMSO");
  EXPECT_EQ(le<uint32_t>(bytes, 4), 28u);
  EXPECT_EQ(le<int64_t>(bytes, 8), 1'741'944'600);   // created, from the wall clock
  EXPECT_EQ(le<int32_t>(bytes, 16), 123'456'789);
  EXPECT_EQ(le<uint32_t>(bytes, 20), 0x00070112u);   // API 0.7.1-dev
  EXPECT_EQ(le<uint32_t>(bytes, 24), 26u);
  EXPECT_EQ(le<uint64_t>(bytes, 28), 0u);            // total_frames, never updated

  EXPECT_EQ(le<int64_t>(bytes, 36), first.header.timestamp_seconds);
  EXPECT_EQ(le<int32_t>(bytes, 44), first.header.timestamp_nanoseconds);
  EXPECT_EQ(le<uint32_t>(bytes, 48), 0x00020251u);   // proto 0.2.2, packed
  EXPECT_EQ(le<uint32_t>(bytes, 52), 0u);            // frame_index_log
  EXPECT_EQ(le<uint32_t>(bytes, 56), payload1.size());
  EXPECT_EQ(le<uint16_t>(bytes, 60), 2u);
  EXPECT_TRUE(std::equal(payload1.begin(), payload1.end(), bytes.begin() + 62));

  const size_t at = 62 + payload1.size();
  EXPECT_EQ(le<int64_t>(bytes, at), second.header.timestamp_seconds);
  EXPECT_EQ(le<uint32_t>(bytes, at + 16), 1u);
  EXPECT_EQ(le<uint32_t>(bytes, at + 20), payload2.size());
  EXPECT_TRUE(std::equal(payload2.begin(), payload2.end(), bytes.begin() + at + 26));
}

// Frame and size limits, per file and in total, each with the status of every
// frame and the frames that ended up in each file.
TEST(Recorder, FrameAndSizeLimits) {
  // Messages of this many points: three records stay below 1 MiB with the
  // headers, four reach it.
  constexpr uint32_t kPoints = 7000;
  const size_t s = encoded(sized_frame(0, kPoints)).size();
  ASSERT_LT(36 + 3 * (26 + s), kMiB);
  ASSERT_GE(36 + 4 * (26 + s), kMiB);
  // Two files' headers and six such records stay below 2 MiB, seven reach it.
  ASSERT_LT(72 + 6 * (26 + s), 2 * kMiB);
  ASSERT_GE(72 + 7 * (26 + s), 2 * kMiB);
  // Two records of 9000 points stay below 1 MiB, three reach it.
  const size_t s9 = encoded(sized_frame(0, 9000)).size();
  ASSERT_LT(36 + 2 * (26 + s9), kMiB);
  ASSERT_GE(36 + 3 * (26 + s9), kMiB);

  struct Case {
    const char* name;
    void (*limit)(RecorderConfig&);
    uint32_t points;
    size_t frames;
    std::vector<std::string> statuses;
    std::vector<size_t> files;
  };
  const std::string O = "OK", P = "SPLIT", S = "STOP";
  const Case cases[] = {
      {"max_total_frames 10", [](RecorderConfig& c) { c.max_total_frames = 10; }, 16, 11,
       {O, O, O, O, O, O, O, O, O, S, S}, {10}},
      {"frames_per_file 3, max_total_frames 7",
       [](RecorderConfig& c) {
         c.frames_per_file = 3;
         c.max_total_frames = 7;
       },
       16, 8, {O, O, O, P, O, O, S, S}, {3, 3, 1}},
      // The split comes before the first frame that finds 1 MiB in the file.
      {"size_per_file 1 MB", [](RecorderConfig& c) { c.size_per_file = kMiB; }, kPoints, 9,
       {O, O, O, O, P, O, O, O, P}, {4, 4, 1}},
      // A frame larger than the per-file size still goes into one file whole.
      {"frame larger than size_per_file", [](RecorderConfig& c) { c.size_per_file = kMiB; }, 30'000, 3, {O, P, P},
       {1, 1, 1}},
      // The total is checked after writing (the third frame reaches it and is
      // kept) and before (the fourth is not written).
      {"max_total_size 1 MB", [](RecorderConfig& c) { c.max_total_size = kMiB; }, 9000, 5, {O, O, S, S, S}, {3}},
      // Both files' headers count towards the total.
      {"size per file and in total",
       [](RecorderConfig& c) {
         c.size_per_file = kMiB;
         c.max_total_size = 2 * kMiB;
       },
       kPoints, 9, {O, O, O, O, P, O, S, S, S}, {4, 3}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    RecorderConfig config = config_in(dir);
    c.limit(config);
    auto r = recorder::TamsioRecorder::create(config);
    ASSERT_TRUE(r) << c.name;
    std::vector<std::string> statuses;
    for (size_t i = 0; i < c.frames; ++i) {
      auto status = r->record_frame(sized_frame(static_cast<uint32_t>(i), c.points));
      ASSERT_TRUE(status) << c.name;
      statuses.push_back(name(*status));
    }
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(r->split_count(), c.files.size()) << c.name;
    uint64_t written = 0;
    for (size_t n : c.files) written += n;
    EXPECT_EQ(r->frames_recorded(), written) << c.name;
    ASSERT_TRUE(std::move(*r).finalize());
    EXPECT_EQ(frames_per_file(dir), c.files) << c.name;
  }
}

TEST(Recorder, HundredFramesPerFile) {
  ScratchDir dir;
  RecorderConfig config = config_in(dir);
  config.frames_per_file = 100;
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(name(*r->record_frame(numbered_frame(i))), "OK") << i;
  EXPECT_EQ(name(*r->record_frame(numbered_frame(100))), "SPLIT");
  EXPECT_EQ(r->split_count(), 2u);
  ASSERT_TRUE(std::move(*r).finalize());
  ASSERT_EQ(dir.files(), (std::vector<std::string>{"rec.000.tmso", "rec.001.tmso"}));
  // frame_index_log counts on across the split.
  const auto bytes = read_bytes(dir / "rec.001.tmso");
  EXPECT_EQ(le<uint32_t>(bytes, 36 + 16), 100u);
  EXPECT_EQ(play(dir / "rec.001.tmso"), std::vector<TamsioFrame>{numbered_frame(100)});
}

// Durations in whole seconds on the monotonic clock: per file from the
// file's opening, in total from the recorder's creation.
TEST(Recorder, DurationLimits) {
  ScratchDir dir;
  FakeClock clock;
  RecorderConfig config = config_in(dir);
  config.duration_per_file = 10;
  config.max_total_duration = 30;
  auto r = recorder::TamsioRecorder::create(config, clock.clock());
  ASSERT_TRUE(r);
  struct Step {
    std::chrono::milliseconds advance;
    const char* status;
  };
  const Step steps[] = {
      {0ms, "OK"},        // t = 0
      {9999ms, "OK"},     // 9.999 s: not yet 10 whole seconds
      {1ms, "SPLIT"},     // 10 s: the second file opens now
      {9999ms, "OK"},     // 19.999 s, 9.999 s into the second file
      {1ms, "SPLIT"},     // 20 s
      {9999ms, "OK"},     // 29.999 s
      {1ms, "STOP"},      // 30 s: the total is reached before writing
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    auto status = r->record_frame(numbered_frame(0));
    ASSERT_TRUE(status);
    EXPECT_EQ(name(*status), step.status) << step.advance.count();
  }
  EXPECT_EQ(r->frames_recorded(), 6u);
  ASSERT_TRUE(std::move(*r).finalize());
  EXPECT_EQ(frames_per_file(dir), (std::vector<size_t>{2, 2, 2}));
}

// The total duration is checked again after writing: a frame whose write ends
// past the limit is kept and answered with STOP.
TEST(Recorder, DurationReachedWhileWriting) {
  ScratchDir dir;
  FakeClock clock;
  RecorderConfig config = config_in(dir);
  config.max_total_duration = 5;
  RecorderClock ticking = clock.clock();
  auto now = clock.now;
  ticking.monotonic = [now] {
    *now += 1s;  // every reading is one second later
    return *now;
  };
  auto r = recorder::TamsioRecorder::create(config, ticking);
  ASSERT_TRUE(r);
  std::vector<std::string> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(name(*r->record_frame(numbered_frame(i))));
  // Readings: creation 1 (start) and 2 (file); frame 0 checks at 3 and 4;
  // frame 1 at 5 and 6, where 5 whole seconds have passed: STOP, written.
  EXPECT_EQ(statuses, (std::vector<std::string>{"OK", "STOP", "STOP", "STOP"}));
  EXPECT_EQ(r->frames_recorded(), 2u);
}

TEST(Recorder, FrameLargerThanTheBufferIsRefused) {
  ScratchDir dir;
  RecorderConfig config = config_in(dir);
  config.buffer_size = kMiB;
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  ASSERT_EQ(name(*r->record_frame(numbered_frame(0))), "OK");
  const auto size_before = read_bytes(dir / "rec.tmso").size();
  auto refused = r->record_frame(sized_frame(1, 30'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Buffer too small");
  EXPECT_EQ(r->frames_recorded(), 1u);
  EXPECT_EQ(read_bytes(dir / "rec.tmso").size(), size_before);
  ASSERT_EQ(name(*r->record_frame(numbered_frame(2))), "OK");
  ASSERT_TRUE(std::move(*r).finalize());
  EXPECT_EQ(play(dir / "rec.tmso"), (std::vector<TamsioFrame>{numbered_frame(0), numbered_frame(2)}));
}

// What playback could not read back is never written: a message that is not a
// frame, or a record longer than the data log's record limit.
TEST(Recorder, RefusesWhatPlaybackCouldNotRead) {
  ScratchDir dir;
  RecorderConfig config = config_in(dir);
  config.buffer_size = kMaxBufferSize;
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  ASSERT_EQ(name(*r->record_frame(numbered_frame(0))), "OK");
  const auto size_before = read_bytes(dir / "rec.tmso").size();

  const std::pair<MessageType, const char*> types[] = {
      {MessageType::Unknown, "Cannot record frame 1: message type 0 is not a frame (TamsioFrame)"},
      {MessageType::PointGroup, "Cannot record frame 1: message type 1 is not a frame (TamsioFrame)"},
      {MessageType::Heartbeat, "Cannot record frame 1: message type 3 is not a frame (TamsioFrame)"},
  };
  for (const auto& [type, text] : types) {
    TamsioFrame f = numbered_frame(1);
    f.header.message_type = type;
    auto refused = r->record_frame(f);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), text);
  }

  // Just past the record limit: even the largest encoding buffer cannot hold it.
  const size_t per_point = (encoded(numbered_frame(0, 1000)).size() - encoded(numbered_frame(0, 0)).size()) / 1000;
  const auto points = static_cast<uint32_t>(data_log::kMaxRecordLength / per_point + 10);
  const TamsioFrame huge = numbered_frame(2, points);
  const size_t huge_size = encoded(huge).size();
  ASSERT_GT(huge_size, data_log::kMaxRecordLength);
  auto refused = r->record_frame(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Buffer too small");

  EXPECT_EQ(r->frames_recorded(), 1u);
  EXPECT_EQ(read_bytes(dir / "rec.tmso").size(), size_before);
  ASSERT_EQ(name(*r->record_frame(numbered_frame(3))), "OK");
  ASSERT_TRUE(std::move(*r).finalize());
  EXPECT_EQ(play(dir / "rec.tmso"), (std::vector<TamsioFrame>{numbered_frame(0), numbered_frame(3)}));
}

TEST(Recorder, FileNames) {
  FakeClock clock;
  const std::string t = stamp(*clock.wall);
  struct Case {
    const char* path;
    bool timestamp;
    bool per_file_limit;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"rec.tmso", false, false, {"rec.tmso"}},
      {"rec.tmso", true, false, {"rec_" + t + ".tmso"}},
      {"rec.bin", false, true, {"rec.000.bin", "rec.001.bin"}},
      {"my.rec.tmso", true, true, {"my.rec_" + t + ".000.tmso", "my.rec_" + t + ".001.tmso"}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    RecorderConfig config = config_in(dir, c.path);
    config.timestamp_filename = c.timestamp;
    if (c.per_file_limit) config.frames_per_file = 1;
    auto r = recorder::TamsioRecorder::create(config, clock.clock());
    ASSERT_TRUE(r) << c.path;
    ASSERT_TRUE(r->record_frame(numbered_frame(0)));
    ASSERT_TRUE(r->record_frame(numbered_frame(1)));
    ASSERT_TRUE(std::move(*r).finalize());
    EXPECT_EQ(dir.files(), c.files) << c.path;
  }
}

// An existing file is never overwritten, including the one a second
// recorder started in the same second would name.
TEST(Recorder, ExistingFilesAreRefused) {
  ScratchDir dir;
  FakeClock clock;
  RecorderConfig config = config_in(dir);
  config.timestamp_filename = true;
  auto first = recorder::TamsioRecorder::create(config, clock.clock());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->record_frame(numbered_frame(0)));
  const std::string path = dir / ("rec_" + stamp(*clock.wall) + ".tmso");
  const auto before = read_bytes(path);

  auto second = recorder::TamsioRecorder::create(config, clock.clock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Output file " + path + " already exists");
  EXPECT_EQ(read_bytes(path), before);
  ASSERT_TRUE(std::move(*first).finalize());
  EXPECT_EQ(play(path).size(), 1u);
}

TEST(Recorder, MissingDirectoryIsCreated) {
  ScratchDir dir;
  RecorderConfig config;
  config.output_path = dir / "a/b/c/rec.tmso";
  config.timestamp_filename = false;
  Capture capture;
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  EXPECT_TRUE(capture.contains(Level::Warn, kRecorderLogTarget, "Output directory does not exist. Creating: " + (dir / "a/b/c")));
  ASSERT_TRUE(r->record_frame(numbered_frame(0)));
  ASSERT_TRUE(std::move(*r).finalize());
  EXPECT_EQ(play(dir / "a/b/c/rec.tmso").size(), 1u);

  // A directory that cannot be made: a file stands in its way.
  write_bytes(dir / "blocker", std::vector<uint8_t>{1});
  config.output_path = dir / "blocker/sub/rec.tmso";
  auto blocked = recorder::TamsioRecorder::create(config);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Failed to create output directory: " + (dir / "blocker/sub"));
}

// Invalid configurations create nothing on disk, not even the directory.
TEST(Recorder, InvalidConfigurationCreatesNothing) {
  ScratchDir dir;
  RecorderConfig config;
  config.output_path = dir / "new/rec.txt";
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "RecorderConfig validation failed:\nInvalid file extension '.txt'. Only '.bin' and '.tmso' are supported");
  EXPECT_TRUE(dir.files().empty());

  // A NUL would cut the names short, the directory's too: refused before any is made.
  config.output_path = dir / "new" + std::string(1, '\0') + "er/rec.tmso";
  auto cut = recorder::TamsioRecorder::create(config);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "file name contained an unexpected NUL byte");
  EXPECT_TRUE(dir.files().empty());
}

// A split that fails leaves the recorder without a file and the frame
// unwritten; the next frame tries the split again.
TEST(Recorder, FailedSplitIsTriedAgain) {
  ScratchDir dir;
  RecorderConfig config = config_in(dir);
  config.frames_per_file = 2;
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->record_frame(numbered_frame(0)));
  ASSERT_TRUE(r->record_frame(numbered_frame(1)));
  write_bytes(dir / "rec.001.tmso", std::vector<uint8_t>{'x'});  // the next name is taken

  auto failed = r->record_frame(numbered_frame(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Output file " + (dir / "rec.001.tmso") + " already exists");
  EXPECT_EQ(r->frames_recorded(), 2u);
  EXPECT_EQ(r->split_count(), 1u);
  EXPECT_EQ(r->current_path(), "");
  EXPECT_EQ(read_bytes(dir / "rec.001.tmso"), std::vector<uint8_t>{'x'});

  std::filesystem::remove(dir / "rec.001.tmso");
  ASSERT_EQ(name(*r->record_frame(numbered_frame(2))), "SPLIT");
  EXPECT_EQ(r->split_count(), 2u);
  ASSERT_TRUE(std::move(*r).finalize());
  EXPECT_EQ(frames_per_file(dir), (std::vector<size_t>{2, 1}));
}

TEST(Recorder, LogLines) {
  ScratchDir dir;
  RecorderConfig config = config_in(dir);
  config.frames_per_file = 2;
  config.max_total_frames = 3;
  Capture capture;
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(r->record_frame(numbered_frame(i)));
  ASSERT_TRUE(std::move(*r).finalize());
  const std::string f0 = dir / "rec.000.tmso", f1 = dir / "rec.001.tmso";
  EXPECT_EQ(capture.messages(kRecorderLogTarget),
            (std::vector<std::string>{"Starting new file: " + f0, "Splitting file due to: frame limit reached",
                                      "Closed file: " + f0 + " (2 frames, 0 MB)", "Starting new file: " + f1,
                                      "Total limit reached: frame limit reached",
                                      "Total limit reached: frame limit reached",
                                      "Final file: " + f1 + " (1 frames, 0 MB)",
                                      "Recording complete: 3 total frames in 2 files"}));
  EXPECT_TRUE(capture.contains(Level::Debug, kRecorderLogTarget, "Splitting file due to: frame limit reached"));
  EXPECT_TRUE(capture.contains(Level::Info, kRecorderLogTarget, "Total limit reached: frame limit reached"));
}

// Dropped without finalize: the file is complete, only the final lines are missing.
TEST(Recorder, DroppedWithoutFinalize) {
  ScratchDir dir;
  Capture capture;
  {
    auto r = recorder::TamsioRecorder::create(config_in(dir));
    ASSERT_TRUE(r);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(r->record_frame(numbered_frame(i)));
  }
  EXPECT_EQ(play(dir / "rec.tmso").size(), 3u);
  for (const auto& m : capture.messages(kRecorderLogTarget)) EXPECT_EQ(m.find("Recording complete"), std::string::npos);
}

// Recorded and played back across split files, every frame comes back equal.
TEST(Recorder, PlaysBackFrameForFrame) {
  ScratchDir dir;
  RecorderConfig config = config_in(dir);
  config.frames_per_file = 4;
  std::vector<TamsioFrame> frames;
  for (uint32_t i = 0; i < 10; ++i) frames.push_back(numbered_frame(i, 50 + i));
  frames[3].config = "scene=room; caf\xc3\xa9";
  frames[5].header.timestamp_seconds = -2;
  frames[6] = make_test_frame();
  frames[7].points.clear();
  auto r = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(r);
  for (const auto& f : frames) ASSERT_TRUE(r->record_frame(f));
  ASSERT_TRUE(std::move(*r).finalize());
  std::vector<TamsioFrame> back;
  for (const auto& f : dir.files()) {
    for (auto& frame : play(dir / f)) back.push_back(std::move(frame));
  }
  EXPECT_EQ(back, frames);
}

// Every record holds exactly the bytes the library's own encoder gives for its
// frame, whatever the frames before it: the largest message the default
// encoding buffer holds (exactly 4 MiB), a full sensor frame, empty and
// one-point frames, point counts on both sides of the first segment's end,
// and configuration texts that spill out of the first segment, with and
// without points after them.
TEST(Recorder, WritesTheLibrarysEncodingByteForByte) {
  const size_t buffer = RecorderConfig{}.buffer_size;
  ASSERT_EQ(buffer, 4u * kMiB);
  const size_t per_point = 48;
  ASSERT_EQ(library_encoding(numbered_frame(0, 2000)).size() - library_encoding(numbered_frame(0, 1000)).size(),
            1000 * per_point);
  const auto most = static_cast<uint32_t>(1000 + (buffer - library_encoding(numbered_frame(0, 1000)).size()) / per_point);
  TamsioFrame largest = numbered_frame(7, most);
  while (library_encoding(largest).size() < buffer) largest.config += "12345678";
  ASSERT_EQ(library_encoding(largest).size(), buffer);
  ASSERT_GT(library_encoding(numbered_frame(7, most + 1)).size(), buffer);

  std::vector<TamsioFrame> frames = {largest, numbered_frame(1, 0), make_test_frame(), numbered_frame(2, 1)};
  // The first segment holds up to some 160 points; the frames around its end.
  for (uint32_t n = 155; n < 175; ++n) frames.push_back(numbered_frame(n, n));
  frames.push_back(largest);
  // Texts around the first segment's end, with no point, one or two (which
  // then fit beside a text that left the first segment, or go on to a third
  // segment), then a long text and many points.
  for (size_t length = 7960; length < 8240; length += 8) {
    TamsioFrame f = numbered_frame(static_cast<uint32_t>(length), static_cast<uint32_t>(length / 8 % 3));
    f.config.assign(length, 'c');
    frames.push_back(f);
  }
  TamsioFrame long_text = numbered_frame(3, 3000);
  long_text.config.assign(100'000, 't');
  frames.push_back(long_text);
  frames.push_back(numbered_frame(4, 0));
  frames.push_back(make_test_frame());
  std::vector<std::vector<uint8_t>> expected;
  for (const auto& f : frames) expected.push_back(library_encoding(f));
  // Messages of one, two and three segments are all among them.
  std::set<uint8_t> segment_counts;
  for (const auto& e : expected) segment_counts.insert(static_cast<uint8_t>(e[0] + 1));
  EXPECT_EQ(segment_counts, (std::set<uint8_t>{1, 2, 3}));

  ScratchDir dir;
  FakeClock clock;
  {
    auto r = recorder::TamsioRecorder::create(config_in(dir), clock.clock());
    ASSERT_TRUE(r);
    for (const auto& f : frames) ASSERT_EQ(name(*r->record_frame(f)), "OK");
    ASSERT_TRUE(std::move(*r).finalize());
  }
  const auto bytes = read_bytes(dir / "rec.tmso");
  size_t at = data_log::kFirstFrameOffset;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& message = expected[i];
    ASSERT_LE(at + 26 + message.size(), bytes.size()) << "record " << i;
    EXPECT_EQ(le<uint32_t>(bytes, at + 20), message.size()) << "record " << i;
    const std::span<const uint8_t> payload(bytes.data() + at + 26, message.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), message.begin()))
        << "record " << i << ": " << frames[i].points.size() << " points, " << frames[i].config.size()
        << " bytes of text";
    at += 26 + message.size();
  }
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(play(dir / "rec.tmso"), frames);
}
