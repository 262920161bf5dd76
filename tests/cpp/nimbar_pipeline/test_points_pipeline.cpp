#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/log.hpp"
#include "nimbar_pipeline/points_pipeline.hpp"
#include "pipeline_fixtures.hpp"

using namespace pipeline_fixtures;
using tamsio::TamsioFrame;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

PipelineStages make_stages(std::optional<uint16_t> peaks_per_frame, uint8_t min_neighbors,
                           std::vector<uint8_t> missing = {}) {
  DspConfig dsp;
  dsp.peaks_per_frame = peaks_per_frame;
  auto bridge = NimbarBridge::create(dsp, PointBounds{}, std::nullopt, std::nullopt);
  if (!bridge) throw std::runtime_error(bridge.error().message());
  SpatialOutlierConfig spatial;
  spatial.min_neighbors = min_neighbors;
  std::optional<ElevationInterpolator> interpolator;
  if (!missing.empty()) {
    ElevationInterpConfig interp;
    interp.missing_elevations = std::move(missing);
    auto created = ElevationInterpolator::create(interp);
    if (!created) throw std::runtime_error(created.error().message());
    interpolator.emplace(std::move(*created));
  }
  return PipelineStages{std::move(*bridge), SpatialOutlierFilter(spatial), std::move(interpolator),
                        FrameAssembler(true)};
}

// Up- and down-ramps of pairs starting at `first_up`, one every two ramps,
// with switch settings 0, 1, 2, ...
std::vector<ReceiverMessage> ramps(uint16_t first_up, int pairs) {
  std::vector<ReceiverMessage> out;
  for (int k = 0; k < pairs; ++k) {
    const uint16_t r = static_cast<uint16_t>(first_up + 2 * k);
    out.push_back(peaks(r, 0, static_cast<uint8_t>(k)));
    out.push_back(peaks(static_cast<uint16_t>(r + 1), 1, static_cast<uint8_t>(k)));
  }
  return out;
}

}  // namespace

TEST(PointsPipeline, MessagesBecomeAPublishedFrame) {
  PipelineStages stages = make_stages(std::nullopt, 2);
  LatestFrameReader reader(stages.assembler.slot());
  process_message(stages, heartbeat(5));
  for (const ReceiverMessage& m : ramps(0, 3)) process_message(stages, m);
  TamsioFrame frame;
  EXPECT_FALSE(reader.read_latest(frame));  // the pairs wait in the filter's window

  process_message(stages, up(0));  // rollover ends frame 5
  ASSERT_TRUE(reader.read_latest(frame));
  // The first frame after start is the heartbeat's frame, though no boundary
  // came before it.
  EXPECT_EQ(frame.header.frame_index, 5u);
  EXPECT_EQ(frame.points.size(), 24u);  // three pairs, each point with two neighbours
  const PeaksRecord first = peaks(0, 0);
  EXPECT_EQ(static_cast<unsigned __int128>(frame.header.timestamp_seconds) * 1'000'000'000u +
                static_cast<uint32_t>(frame.header.timestamp_nanoseconds),
            first.timestamp_ns());
  EXPECT_EQ(frame.points[8].nanosecs_since_frame, 2 * 16384);
}

// A row delivering no data is rebuilt by the interpolator, which runs after the
// spatial filter and before the assembler.
TEST(PointsPipeline, InterpolatorRebuildsAMissingRow) {
  for (const bool with_interpolator : {false, true}) {
    SCOPED_TRACE(with_interpolator);
    PipelineStages stages = make_stages(std::nullopt, 1, with_interpolator ? std::vector<uint8_t>{2} : std::vector<uint8_t>{});
    LatestFrameReader reader(stages.assembler.slot());
    std::vector<ReceiverMessage> messages = ramps(0, 3);
    std::get<PeaksRecord>(messages[2]).peaks[0].power = 0;  // the middle pair's channel 0 (row 2)
    process_message(stages, heartbeat(5));
    for (const ReceiverMessage& m : messages) process_message(stages, m);
    process_message(stages, up(0));
    TamsioFrame frame;
    ASSERT_TRUE(reader.read_latest(frame));
    // With the interpolator the first and last pairs' row-2 slots (channel 0
    // at switch settings 0 and 2) are not missing; only the middle one is.
    EXPECT_EQ(frame.points.size(), with_interpolator ? 24u : 23u);
    bool row_2_present = false;
    for (const auto& p : frame.points) row_2_present |= p.elevation_idx() == 2;
    EXPECT_EQ(row_2_present, with_interpolator);
  }
}

TEST(PointsPipeline, BatchesWithFramesAndAGap) {
  Capture capture;
  PipelineStages stages = make_stages(8, 0);
  LatestFrameReader reader(stages.assembler.slot());
  ReceiverBatch batch{heartbeat(5)};
  for (const ReceiverMessage& m : ramps(0, 4)) batch.push_back(m);  // frame 5 ends at ramp 7
  for (const ReceiverMessage& m : ramps(0, 4)) batch.push_back(m);
  batch.erase(batch.begin() + 1 + 8 + 2, batch.begin() + 1 + 8 + 4);  // frame 6 loses ramps 2 and 3
  process_batch(stages, batch);

  TamsioFrame frame;
  ASSERT_TRUE(reader.read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 6u);
  EXPECT_EQ(frame.points.size(), 24u);
  EXPECT_EQ(stages.filter.dropped_blocks(), 37u);
  EXPECT_EQ(stages.bridge.ramps_dropped(), 2u);
  EXPECT_TRUE(capture.contains(Level::Warn, "nimbar_pipeline::frame_assembler", "Dropped 1 frames since last read"));
  EXPECT_TRUE(capture.contains(Level::Warn, "nimbar_pipeline::nimbar_bridge", "Ramp drop detected: 1 -> 4 (2 dropped)"));
}
