// The C face of the recorder, driven in-process: argument mapping (0 = no
// limit, MB sizes), status codes, NULL handling and what it logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/recording_files.hpp"
#include "tamsio_api.h"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_recorder/cbind/recorder_handle.hpp"

using namespace tamsio;
using namespace tamsio::test;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

// Encodes the frame with encoded() and hands its bytes and length to the C entry point, returning
// the status code unchanged so the tests can compare it.
int32_t record(TamsioRecorder* r, const TamsioFrame& f) {
  const auto bytes = encoded(f);
  return tamsio_recorder_record_frame(r, bytes.data(), bytes.size());
}

// Counts frames by calling next_frame until it reports anything; a falsy result means a frame was
// read, so the count stops at the first end or error alike.
size_t frames_in(const std::string& path) {
  playback::Playback p(false);
  EXPECT_TRUE(p.open_file(path));
  size_t n = 0;
  while (!p.next_frame()) ++n;
  return n;
}

}  // namespace

// Each null argument gets its own code: null from create, -2 from record_frame, -1 from the other
// calls. A path holding the byte 0xff is refused as well, and none of these calls logs anything.
TEST(RecorderC, NullArgumentsAreHarmless) {
  Capture capture;
  const uint8_t byte = 0;
  EXPECT_EQ(tamsio_recorder_create(nullptr, false, 0, 0, 0, 0, 0, 0, 4), nullptr);
  EXPECT_EQ(tamsio_recorder_create("bad\xff.tmso", false, 0, 0, 0, 0, 0, 0, 4), nullptr);
  EXPECT_EQ(tamsio_recorder_record_frame(nullptr, &byte, 1), -2);
  EXPECT_EQ(tamsio_recorder_finalize(nullptr), -1);
  EXPECT_EQ(tamsio_recorder_frames_recorded(nullptr), -1);
  EXPECT_EQ(tamsio_recorder_split_count(nullptr), -1);
  EXPECT_TRUE(capture.records().empty());
}

TEST(RecorderC, ZeroLimitsRecordIntoOneFile) {
  ScratchDir dir;
  Capture capture;
  // The arguments after the path are the timestamp flag, the six limits and the buffer in MB. Here
  // every limit is 0 and the buffer is 4 MB, so the buffer is 4 × 1048576 bytes.
  TamsioRecorder* r = tamsio_recorder_create((dir / "rec.tmso").c_str(), false, 0, 0, 0, 0, 0, 0, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->recorder.config().buffer_size, 4u * 1'048'576);
  // A zero argument leaves its field unset rather than setting a limit of 0, which the
  // configuration's own validation would reject.
  EXPECT_FALSE(r->recorder.config().frames_per_file || r->recorder.config().duration_per_file ||
               r->recorder.config().size_per_file || r->recorder.config().max_total_frames ||
               r->recorder.config().max_total_duration || r->recorder.config().max_total_size);
  EXPECT_TRUE(capture.contains(Level::Info, "tamsio_recorder::cbind::recorder_c",
                               "Creating TamsioRecorder with config:\n" + recorder::display(r->recorder.config())));
  // With no per-file limit, all five frames land in the first file, so split_count stays 1.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(record(r, numbered_frame(i)), 0);
  EXPECT_EQ(tamsio_recorder_frames_recorded(r), 5);
  EXPECT_EQ(tamsio_recorder_split_count(r), 1);

  // Bad input: counted as nothing.
  const uint8_t byte = 0;
  // A null buffer gives -2 and an empty or truncated one gives -1; none of them changes the frame
  // count.
  EXPECT_EQ(tamsio_recorder_record_frame(r, nullptr, 10), -2);
  EXPECT_EQ(tamsio_recorder_record_frame(r, &byte, 0), -1);
  const auto bytes = encoded(numbered_frame(9));
  EXPECT_EQ(tamsio_recorder_record_frame(r, bytes.data(), bytes.size() / 2), -1);
  EXPECT_EQ(tamsio_recorder_frames_recorded(r), 5);

  EXPECT_EQ(tamsio_recorder_finalize(r), 1);
  // timestamp_filename is false, so the single file keeps the name it was given.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"rec.tmso"});
  EXPECT_EQ(frames_in(dir / "rec.tmso"), 5u);
}

TEST(RecorderC, LimitsMapToTheConfiguration) {
  ScratchDir dir;
  // Traced: 2 frames per file, 60 s and 3 MB per file, then 5 frames, 3600 s and 7 MB in total,
  // and a 1 MB buffer. Each MB argument is multiplied by 1048576.
  TamsioRecorder* r = tamsio_recorder_create((dir / "rec.bin").c_str(), true, 2, 60, 3, 5, 3600, 7, 1);
  ASSERT_NE(r, nullptr);
  const auto& c = r->recorder.config();
  EXPECT_TRUE(c.timestamp_filename);
  EXPECT_EQ(c.frames_per_file, 2u);
  EXPECT_EQ(c.duration_per_file, 60u);
  EXPECT_EQ(c.size_per_file, 3u * 1'048'576);
  EXPECT_EQ(c.max_total_frames, 5u);
  EXPECT_EQ(c.max_total_duration, 3600u);
  EXPECT_EQ(c.max_total_size, 7u * 1'048'576);
  EXPECT_EQ(c.buffer_size, 1'048'576u);
  std::vector<int32_t> codes;
  for (uint32_t i = 0; i < 6; ++i) codes.push_back(record(r, numbered_frame(i)));
  // Frames 1 and 2 fill the first file and frame 3 opens the second, returning 1. From frame 5 on
  // the code is 2, and split_count ends at 3.
  EXPECT_EQ(codes, (std::vector<int32_t>{0, 0, 1, 0, 2, 2}));
  EXPECT_EQ(tamsio_recorder_split_count(r), 3);
  EXPECT_EQ(tamsio_recorder_finalize(r), 1);
}

TEST(RecorderC, InvalidConfigurationsGiveNull) {
  ScratchDir dir;
  Capture capture;
  const std::string path = dir / "rec.tmso";
  EXPECT_EQ(tamsio_recorder_create(path.c_str(), false, 0, 0, 0, 0, 0, 0, 0), nullptr);
  EXPECT_TRUE(capture.contains(Level::Error, "tamsio_recorder::recorder_config",
                               " - buffer_size should be at least 1MB for reasonable performance"));
  // 65 MB is above the 64 MB buffer ceiling, and 10 frames per file is above 5 frames in total;
  // both fail validation.
  EXPECT_EQ(tamsio_recorder_create(path.c_str(), false, 0, 0, 0, 0, 0, 0, 65), nullptr);
  EXPECT_EQ(tamsio_recorder_create(path.c_str(), false, 10, 0, 0, 5, 0, 0, 4), nullptr);
  // Sizes too large for bytes saturate instead of wrapping to a small limit.
  EXPECT_EQ(tamsio_recorder_create(path.c_str(), false, 0, 0, 0, 0, 0, 0, UINT64_MAX), nullptr);
  // No refused creation leaves a file behind.
  EXPECT_TRUE(dir.files().empty());

  TamsioRecorder* r = tamsio_recorder_create(path.c_str(), false, 0, 0, 0, 0, 0, 0, 4);
  ASSERT_NE(r, nullptr);
  // A second create fails on the path that the first recorder has already made.
  EXPECT_EQ(tamsio_recorder_create(path.c_str(), false, 0, 0, 0, 0, 0, 0, 4), nullptr);  // file exists
  EXPECT_EQ(tamsio_recorder_finalize(r), 1);
}
