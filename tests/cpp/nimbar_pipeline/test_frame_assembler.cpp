#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_pipeline/frame_assembler.hpp"
#include "nimbar_pipeline/latest_frame_slot.hpp"
#include "pipeline_fixtures.hpp"

using tamsio::kFrameAssemblerLogTarget;

using namespace pipeline_fixtures;
using tamsio::DeviceType;
using tamsio::kCurrentProtoVersion;
using tamsio::kInterfaceVersion;
using tamsio::MessageType;
using tamsio::TamsioFrame;
using tamsio::Version;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

// Channel c carries reason reasons[c]; every sample a distinct position.
PeakPair pair_with_reasons(uint16_t ramp_count, const std::array<DropReason, 8>& reasons) {
  PeakPair p = blank_pair(ramp_count);
  for (size_t c = 0; c < kChannels; ++c) {
    p.samples[c] = sample(10.0f + static_cast<float>(c), 0.5f * static_cast<float>(c),
                          static_cast<uint16_t>(ramp_count >> 5), static_cast<uint8_t>(c * 32), reasons[c]);
    p.samples[c].azimuth = -0.3f + 0.1f * static_cast<float>(c);
    p.samples[c].elevation = 0.2f - 0.05f * static_cast<float>(c);
  }
  return p;
}

PeakPair all_valid(uint16_t ramp_count) {
  std::array<DropReason, 8> reasons;
  reasons.fill(DropReason::Valid);
  return pair_with_reasons(ramp_count, reasons);
}

const std::array<DropReason, 8> kMixed = {
    DropReason::Valid,           DropReason::InvalidPeakZeroNme,    DropReason::InvalidInterpolation,
    DropReason::Valid,           DropReason::SpatialOutlierRejection, DropReason::RampCountMismatch,
    DropReason::AzimuthBoundsExceeded, DropReason::InvalidPeakSnrThreshold,
};

}  // namespace

TEST(FrameAssembler, PointsFromSamples) {
  FrameAssembler assembler(false);
  LatestFrameReader reader(assembler.slot());
  PeakPair pair = pair_with_reasons(3, kMixed);
  pair.timestamp_seconds = 1'700'000'123;
  pair.timestamp_nanoseconds = 456'789;
  pair.samples[6].azimuth_index = 0xABCD;
  pair.samples[6].elevation_index = 254;
  assembler.process(pair);
  assembler.process(FrameBoundary{0});

  TamsioFrame frame;
  ASSERT_TRUE(reader.read_latest(frame));
  ASSERT_EQ(frame.points.size(), 8u);
  const tamsio::DropCode expected_codes[8] = {1, 4, 9, 1, 16, 21, 12, 14};
  for (size_t c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    const tamsio::Point& p = frame.points[c];
    const PointSample& s = pair.samples[c];
    EXPECT_EQ(p.nanosecs_since_frame, 49152);  // ramp 3 × 16384 ns
    EXPECT_EQ(p.point_index, uint32_t{s.elevation_index} | (uint32_t{s.azimuth_index} << 12));
    const double r = s.range, az = s.azimuth, el = s.elevation;
    EXPECT_NEAR(p.x, r * std::cos(el) * std::cos(az), 1e-5);
    EXPECT_NEAR(p.y, r * std::cos(el) * std::sin(az), 1e-5);
    EXPECT_NEAR(p.z, r * std::sin(el), 1e-5);
    EXPECT_NEAR(p.range(), s.range, 1e-5);
    EXPECT_EQ(p.radial_vel, s.radial_velocity);
    EXPECT_EQ(p.snr_linear, s.snr);
    EXPECT_EQ(p.calibrated_reflectance, s.reflectance);
    EXPECT_EQ(p.noise_mean_estimate, 0.0f);
    EXPECT_EQ(p.min_ramp_snr, 0.0f);
    EXPECT_EQ(p.drop_reason, expected_codes[c]);
  }
  EXPECT_EQ(frame.points[6].azimuth_idx(), 0xABCD);
  EXPECT_EQ(frame.points[6].elevation_idx(), 254);

  const tamsio::FrameHeader& h = frame.header;
  EXPECT_EQ(h.timestamp_seconds, 1'700'000'123);
  EXPECT_EQ(h.timestamp_nanoseconds, 456'789);
  EXPECT_EQ(h.frame_index, 0u);
  EXPECT_EQ(h.message_type, MessageType::TamsioFrame);
  EXPECT_EQ(h.device_type, DeviceType::Nmb);
  EXPECT_EQ(h.device_serial, 0);
  EXPECT_EQ(h.proto_version, kCurrentProtoVersion);
  EXPECT_EQ(h.api_version, kInterfaceVersion);
  EXPECT_EQ(h.api_version.short_text(), "0.7.1-dev");
  EXPECT_EQ(h.firmware_version, Version{});
  EXPECT_EQ(h.hdl_version, Version{});
  EXPECT_TRUE(frame.config.empty());
}

// A frame's points are exactly point_from_sample's, bit for bit, however the
// angles of successive samples repeat or change: one azimuth for a whole pair
// or one per sample, an elevation row whose angle changes, negative zero and
// a NaN.
TEST(FrameAssembler, FramePointsAreThoseOfTheirSamplesWhateverTheAnglesRepeat) {
  const float nan = std::nanf("");
  struct Pair {
    std::array<float, 8> azimuth;
    std::array<float, 8> elevation;
  };
  const float a = 0.25f, b = -0.125f;
  const Pair pairs[] = {
      {{a, a, a, a, a, a, a, a}, {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f, 0.2f}},
      {{a, a, a, a, a, a, a, a}, {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f, 0.2f}},  // all repeated
      {{b, a, b, a, b, a, 0.0f, -0.0f}, {0.1f, -0.2f, 0.3f, -0.1f, 0.0f, -0.0f, nan, 0.2f}},
      {{nan, nan, a, a, b, b, -0.0f, 0.0f}, {-0.0f, 0.0f, nan, nan, 0.15f, 0.15f, 0.2f, 0.3f}},
  };
  FrameAssembler assembler(false);
  LatestFrameReader reader(assembler.slot());
  std::vector<tamsio::Point> expected;
  uint16_t ramp = 0;
  for (const Pair& angles : pairs) {
    PeakPair pair = all_valid(ramp += 2);
    for (size_t c = 0; c < kChannels; ++c) {
      // Two elevation rows only, so a row's angle changes from pair to pair.
      pair.samples[c].elevation_index = static_cast<uint8_t>(c % 2);
      pair.samples[c].azimuth = angles.azimuth[c];
      pair.samples[c].elevation = angles.elevation[c];
      expected.push_back(tamsio::nimbar::point_from_sample(pair.samples[c], int32_t(ramp) << 14));
    }
    assembler.process(pair);
  }
  assembler.process(FrameBoundary{0});
  TamsioFrame frame;
  ASSERT_TRUE(reader.read_latest(frame));
  ASSERT_EQ(frame.points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::memcmp(&frame.points[i], &expected[i], tamsio::kEncodedPointBytes), 0) << "point " << i;
  }
}

TEST(FrameAssembler, FilteringKeepsOnlyValidPoints) {
  struct Case {
    bool filter;
    std::vector<std::array<DropReason, 8>> pairs;
    size_t points;
  };
  std::array<DropReason, 8> all_invalid;
  all_invalid.fill(DropReason::InvalidPointZeroRange);
  const Case cases[] = {
      {true, {kMixed, kMixed}, 4},
      {false, {kMixed, kMixed}, 16},
      {true, {all_invalid}, 0},  // still published, with no points
      {false, {all_invalid}, 8},
  };
  for (const auto& c : cases) {
    FrameAssembler assembler(c.filter);
    LatestFrameReader reader(assembler.slot());
    uint16_t ramp = 0;
    for (const auto& reasons : c.pairs) assembler.process(pair_with_reasons(ramp += 2, reasons));
    assembler.process(FrameBoundary{0});
    TamsioFrame frame;
    ASSERT_TRUE(reader.read_latest(frame));
    EXPECT_EQ(frame.points.size(), c.points);
    if (c.filter) {
      for (const auto& p : frame.points) EXPECT_TRUE(p.is_valid());
    }
    EXPECT_EQ(assembler.points_assembled(), c.points);
  }
}

TEST(FrameAssembler, PublishesOnlyAtABoundaryAfterAPair) {
  FrameAssembler assembler(true);
  const auto& slot = assembler.slot();

  assembler.process(FrameBoundary{7});  // idle: nothing to publish
  EXPECT_EQ(slot->published(), 0u);
  EXPECT_EQ(assembler.next_frame_index(), 8u);

  PeakPair first = all_valid(0);
  first.timestamp_seconds = 100;
  PeakPair second = all_valid(2);
  second.timestamp_seconds = 101;
  assembler.process(first);
  assembler.process(DroppedRamps{5});  // ignored
  assembler.process(second);
  EXPECT_TRUE(assembler.frame_in_progress());
  assembler.process(FrameBoundary{8});
  assembler.process(FrameBoundary{9});  // two in a row: one frame
  EXPECT_EQ(slot->published(), 1u);
  EXPECT_EQ(assembler.next_frame_index(), 10u);
  EXPECT_FALSE(assembler.frame_in_progress());

  LatestFrameReader reader(slot);
  TamsioFrame frame;
  ASSERT_TRUE(reader.read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 8u);
  EXPECT_EQ(frame.header.timestamp_seconds, 100);  // the first pair's time
  EXPECT_EQ(frame.points.size(), 16u);

  // The next frame starts empty; it is published under the index of the
  // boundary that ends it, even where that is not the one after the last.
  assembler.process(all_valid(4));
  assembler.process(FrameBoundary{0xFFFFFFFF});
  ASSERT_TRUE(reader.read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 0xFFFFFFFFu);
  EXPECT_EQ(frame.points.size(), 8u);
  EXPECT_EQ(assembler.next_frame_index(), 0u);

  // Points after the last boundary are never published.
  assembler.process(all_valid(6));
  EXPECT_EQ(slot->published(), 2u);
  EXPECT_EQ(assembler.frames_assembled(), 2u);
  EXPECT_EQ(assembler.points_assembled(), 24u);
}

TEST(FrameAssembler, TraceLineAndShutdownReport) {
  Capture capture;
  {
    FrameAssembler created(false);
    FrameAssembler assembler = std::move(created);
    assembler.process(FrameBoundary{4});
    assembler.process(all_valid(0));
    assembler.process(FrameBoundary{5});
    assembler.process(all_valid(0));
    assembler.process(all_valid(2));
    assembler.process(FrameBoundary{6});
    assembler.process(all_valid(0));  // discarded at shutdown
  }
  const std::vector<std::string> expected = {
      "Frame 5 assembled: 8 points",
      "Frame 6 assembled: 16 points",
      "FrameAssembler shutting down",
      "  Total frames assembled: 2",
      "  Total points assembled: 24",
  };
  EXPECT_EQ(capture.messages(kFrameAssemblerLogTarget), expected);
  EXPECT_TRUE(capture.contains(Level::Trace, kFrameAssemblerLogTarget, "Frame 5 assembled: 8 points"));
  EXPECT_TRUE(capture.contains(Level::Info, kFrameAssemblerLogTarget, "  Total points assembled: 24"));
}

TEST(LatestFrameReader, HandsOutEachFrameOnceAndCountsSkippedFrames) {
  Capture capture;
  FrameAssembler assembler(true);
  LatestFrameReader reader(assembler.slot());
  auto publish = [&](uint32_t index) {
    assembler.process(all_valid(0));
    assembler.process(FrameBoundary{index});
  };

  TamsioFrame frame;
  frame.config = "left over";
  frame.points.resize(100);
  EXPECT_FALSE(reader.read_latest(frame));  // nothing published yet
  EXPECT_EQ(frame.points.size(), 100u);

  publish(0);
  ASSERT_TRUE(reader.read_latest(frame));  // the first frame is never a drop
  EXPECT_EQ(frame.header.frame_index, 0u);
  EXPECT_EQ(frame.points.size(), 8u);
  EXPECT_TRUE(frame.config.empty());
  EXPECT_FALSE(reader.read_latest(frame));

  for (uint32_t i = 1; i <= 5; ++i) publish(i);
  ASSERT_TRUE(reader.read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 5u);
  EXPECT_FALSE(reader.read_latest(frame));

  publish(6);
  ASSERT_TRUE(reader.read_latest(frame));
  EXPECT_EQ(reader.total_dropped(), 4u);
  EXPECT_EQ(reader.reads(), 3u);
  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Warn) warnings.push_back(r.target + ": " + r.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"nimbar_pipeline::frame_assembler: Dropped 4 frames since last read"});
}

// A reader polling while the assembler publishes never sees a frame twice or
// out of order, and every publication is either read or counted as dropped.
TEST(LatestFrameReader, ConcurrentPublishingAndReading) {
  FrameAssembler assembler(true);
  LatestFrameReader reader(assembler.slot());
  constexpr uint32_t kFrames = 2000;
  std::thread writer([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      assembler.process(all_valid(0));
      assembler.process(FrameBoundary{i});
    }
  });
  TamsioFrame frame;
  int64_t last_index = -1;
  uint64_t reads = 0;
  while (last_index < static_cast<int64_t>(kFrames) - 1) {
    if (!reader.read_latest(frame)) continue;
    ++reads;
    EXPECT_GT(static_cast<int64_t>(frame.header.frame_index), last_index);
    last_index = frame.header.frame_index;
    EXPECT_EQ(frame.points.size(), 8u);
  }
  writer.join();
  EXPECT_EQ(reader.reads(), reads);
  EXPECT_GE(reader.reads() + reader.total_dropped(), uint64_t{kFrames});
}

// A frame that the caller could not take (peeked, not committed) is offered
// again; committing counts it like read_latest; a frame published between
// the peek and the commit stays unread.
TEST(LatestFrameReader, PeekedFrameStaysUnreadUntilCommitted) {
  FrameAssembler assembler(true);
  LatestFrameReader reader(assembler.slot());
  auto publish = [&](uint32_t index) {
    assembler.process(all_valid(0));
    assembler.process(FrameBoundary{index});
  };
  TamsioFrame frame;
  EXPECT_FALSE(reader.peek(frame).has_value());
  EXPECT_FALSE(reader.unread().has_value());

  publish(0);
  const auto first = reader.peek(frame);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reader.unread(), first);
  EXPECT_EQ(reader.peek(frame), first);  // still offered
  reader.commit(*first);
  EXPECT_FALSE(reader.unread().has_value());
  EXPECT_FALSE(reader.read_latest(frame));

  publish(1);
  const auto second = reader.peek(frame);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(frame.header.frame_index, 1u);
  publish(2);  // replaces the peeked frame before the caller commits it
  reader.commit(*second);
  ASSERT_TRUE(reader.read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 2u);
  EXPECT_EQ(reader.reads(), 3u);
  // The frame published between the peek and the commit was read, not skipped.
  EXPECT_EQ(reader.total_dropped(), 0u);
  EXPECT_EQ(reader.slot().published(), 3u);
}

// A waiting reader wakes when a frame is published or the slot is closed, and
// not before; a deadline ends the wait without a frame.
TEST(LatestFrameSlot, WaitForUnreadWakesOnPublishAndClose) {
  using namespace std::chrono_literals;
  auto assembler = std::make_unique<FrameAssembler>(true);
  std::shared_ptr<LatestFrameSlot> slot = assembler->slot();
  LatestFrameReader reader(slot);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot->wait_for_unread(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    assembler->process(all_valid(0));
    assembler->process(FrameBoundary{0});
  });
  EXPECT_TRUE(slot->wait_for_unread(std::nullopt));
  publisher.join();
  EXPECT_TRUE(slot->wait_for_unread(std::nullopt));  // unread: returns at once
  TamsioFrame frame;
  ASSERT_TRUE(reader.read_latest(frame));

  // Releasing the assembler closes the slot: the wait ends without a frame,
  // now and for every later wait.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    assembler.reset();
  });
  EXPECT_FALSE(slot->wait_for_unread(std::nullopt));
  closer.join();
  EXPECT_FALSE(slot->wait_for_unread(std::nullopt));
}
