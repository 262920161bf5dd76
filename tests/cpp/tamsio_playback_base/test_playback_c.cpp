// The C face of playback, driven in-process: codes, NULL handling, and the
// current frame serialised into the caller's buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_files.hpp"
#include "tamsio_api.h"

using namespace tamsio;
using namespace tamsio::test;

// Each call given a null handle returns its failure value instead of touching memory: false, -2
// from next_frame, -1 from current_frame and 0 from the index and timestamp getters, while freeing
// null does nothing.
TEST(PlaybackC, NullArgumentsAreHarmless) {
  uint8_t buffer[16];
  uint64_t out = 77;
  EXPECT_FALSE(tamsio_playback_open_file(nullptr, "x.tmso"));
  EXPECT_EQ(tamsio_playback_next_frame(nullptr), -2);
  EXPECT_EQ(tamsio_playback_current_frame(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(tamsio_playback_current_frame_index(nullptr, &out), 0);
  EXPECT_EQ(tamsio_playback_current_frame_timestamp(nullptr, &out), 0);
  // Failing getters leave the out-parameter alone, so it still holds 77.
  EXPECT_EQ(out, 77u);
  EXPECT_FALSE(tamsio_playback_is_file_open(nullptr));
  EXPECT_FALSE(tamsio_playback_reset(nullptr));
  tamsio_playback_free(nullptr);

  TamsioPlayback* p = tamsio_playback_create(true);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(tamsio_playback_open_file(p, nullptr));
  // A path holding a lone 0xff byte is refused as well.
  EXPECT_FALSE(tamsio_playback_open_file(p, "bad\xff.tmso"));
  EXPECT_EQ(tamsio_playback_current_frame_index(p, nullptr), 0);
  EXPECT_EQ(tamsio_playback_current_frame_timestamp(p, nullptr), 0);
  EXPECT_EQ(tamsio_playback_current_frame(p, nullptr, 100), -1);
  tamsio_playback_free(p);
}

TEST(PlaybackC, ReadsFramesAndHandsThemOut) {
  ScratchDir dir;
  const TamsioFrame a = numbered_frame(1), b = numbered_frame(2);
  const auto bad = LogFileBuilder().frame(a).record(encoded(b), 1).frame(b).write(dir / "c.tmso");

  TamsioPlayback* p = tamsio_playback_create(false);
  // With no file, next_frame gives -1 (an error), not 0 (the end).
  EXPECT_EQ(tamsio_playback_next_frame(p), -1);  // no file
  EXPECT_FALSE(tamsio_playback_reset(p));
  EXPECT_FALSE(tamsio_playback_is_file_open(p));

  // Before any read, the current frame is the empty frame.
  std::vector<uint8_t> buffer(1 << 16);
  const auto empty = encoded(make_default_frame());
  // current_frame returns the number of bytes it serialised into the buffer.
  ASSERT_EQ(tamsio_playback_current_frame(p, buffer.data(), buffer.size()), static_cast<int32_t>(empty.size()));
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), buffer.begin()));

  ASSERT_TRUE(tamsio_playback_open_file(p, bad.c_str()));
  EXPECT_TRUE(tamsio_playback_is_file_open(p));
  EXPECT_EQ(tamsio_playback_next_frame(p), 1);
  uint64_t index = 0, timestamp = 0;
  EXPECT_EQ(tamsio_playback_current_frame_index(p, &index), 1);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(tamsio_playback_current_frame_timestamp(p, &timestamp), 1);
  // The nanosecond stamp of numbered_frame(1): (1'700'000'000 + 1) seconds times 1e9, plus 1 *
  // 1000 + 5, gives 1'700'000'001'000'001'005.
  EXPECT_EQ(timestamp, 1'700'000'001'000'001'005ull);
  const auto bytes_a = encoded(a);
  // A buffer smaller than the whole encoded frame gives 0, down to one byte short; exactly the
  // encoded size succeeds.
  EXPECT_EQ(tamsio_playback_current_frame(p, buffer.data(), 0), 0);
  EXPECT_EQ(tamsio_playback_current_frame(p, buffer.data(), bytes_a.size() - 1), 0);
  ASSERT_EQ(tamsio_playback_current_frame(p, buffer.data(), bytes_a.size()), static_cast<int32_t>(bytes_a.size()));
  EXPECT_TRUE(std::equal(bytes_a.begin(), bytes_a.end(), buffer.begin()));

  EXPECT_EQ(tamsio_playback_next_frame(p), -1);  // the record says PointGroup
  EXPECT_EQ(tamsio_playback_next_frame(p), 1);
  const auto bytes_b = encoded(b);
  ASSERT_EQ(tamsio_playback_current_frame(p, buffer.data(), buffer.size()), static_cast<int32_t>(bytes_b.size()));
  EXPECT_TRUE(std::equal(bytes_b.begin(), bytes_b.end(), buffer.begin()));
  // Once the end is reached, every further call keeps returning 0.
  EXPECT_EQ(tamsio_playback_next_frame(p), 0);
  EXPECT_EQ(tamsio_playback_next_frame(p), 0);

  EXPECT_TRUE(tamsio_playback_reset(p));
  // After reset, the getter still succeeds (returns 1) and reports index 0, and reading starts
  // again from frame a.
  EXPECT_EQ(tamsio_playback_current_frame_index(p, &index), 1);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(tamsio_playback_next_frame(p), 1);

  // A failed open keeps the open file.
  EXPECT_FALSE(tamsio_playback_open_file(p, (dir / "missing.tmso").c_str()));
  EXPECT_TRUE(tamsio_playback_is_file_open(p));
  tamsio_playback_free(p);
}

TEST(PlaybackC, FilterPointsIsApplied) {
  ScratchDir dir;
  const TamsioFrame f = numbered_frame(0, 30);
  const auto path = LogFileBuilder().frame(f).write(dir / "f.tmso");
  for (const bool filter : {false, true}) {
    TamsioPlayback* p = tamsio_playback_create(filter);
    ASSERT_TRUE(tamsio_playback_open_file(p, path.c_str()));
    ASSERT_EQ(tamsio_playback_next_frame(p), 1);
    std::vector<uint8_t> buffer(1 << 16);
    // The bytes handed out decode back into a frame, so the point filter can be checked on the
    // result.
    const int32_t n = tamsio_playback_current_frame(p, buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    auto back = decode_frame(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(back);
    // With filtering on, the 30 points of this frame come back as 20; without it, all 30 remain.
    EXPECT_EQ(back->points.size(), filter ? 20u : 30u);
    tamsio_playback_free(p);
  }
}
