/*
 * Tests SpatialOutlierFilter, which holds peak pairs in a window of 37 and hands each one on once
 * 18 newer pairs have arrived. When a pair leaves, each of its valid points is marked Valid or
 * SpatialOutlierRejection by how many close points sit in the searched neighbouring pairs. A
 * FrameBoundary or DroppedRamps empties the window early, so no point finds neighbours across
 * frames or gaps. run_frame feeds one frame and collects what comes out, and the counters and log
 * lines are checked as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_pipeline/spatial_outlier_filter.hpp"
#include "pipeline_fixtures.hpp"
#include "support/float_values.hpp"

using tamsio::kSpatialOutlierFilterLogTarget;

using namespace pipeline_fixtures;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {
using tamsio::test::kNaN;

SpatialOutlierFilter make_filter(uint8_t min_neighbors = 2) {
  SpatialOutlierConfig config;
  config.min_neighbors = min_neighbors;
  return SpatialOutlierFilter(config);
}

// Feeds `pairs` and then a boundary; returns every pair handed on, in order.
std::vector<PeakPair> run_frame(SpatialOutlierFilter& filter, const std::vector<PeakPair>& pairs) {
  std::vector<PeakPair> out;
  for (const PeakPair& p : pairs) {
    for (const PeakPair& q : pairs_of(filter.process(p))) out.push_back(q);
  }
  const PipelineItems tail = filter.process(FrameBoundary{9});
  // The boundary comes out after the pairs it drains, so it is the last item.
  EXPECT_TRUE(std::holds_alternative<FrameBoundary>(tail[tail.size() - 1]));
  for (const PeakPair& q : pairs_of(tail)) out.push_back(q);
  return out;
}

std::vector<uint16_t> ramp_counts(const std::vector<PeakPair>& pairs) {
  std::vector<uint16_t> out;
  for (const PeakPair& p : pairs) out.push_back(p.ramp_count);
  return out;
}

}  // namespace

// Pair r leaves when pair r + 18 arrives: pairs 0 to 17 give nothing, pair 18 releases pair 0, and
// pair 19 releases pair 1.
TEST(SpatialOutlierFilter, PairsLeaveAtTheMiddleOfTheWindowOrAtTheBoundary) {
  SpatialOutlierFilter filter = make_filter();
  for (uint16_t r = 0; r < 18; ++r) EXPECT_TRUE(filter.process(blank_pair(r)).empty()) << r;
  EXPECT_EQ(describe(filter.process(blank_pair(18))), std::vector<std::string>{"pair 0"});
  EXPECT_EQ(describe(filter.process(blank_pair(19))), std::vector<std::string>{"pair 1"});

  // The boundary drains the 18 pairs still waiting, in order, then passes itself.
  std::vector<std::string> expected;
  for (int r = 2; r < 20; ++r) expected.push_back(fmt::format("pair {}", r));
  expected.push_back("boundary 4");
  EXPECT_EQ(describe(filter.process(FrameBoundary{4})), expected);

  // The window is empty again: a new frame starts from scratch.
  for (uint16_t r = 0; r < 18; ++r) EXPECT_TRUE(filter.process(blank_pair(r)).empty()) << r;
}

TEST(SpatialOutlierFilter, ShortFrameIsReleasedAtItsBoundaryAndNeverSeesOtherFrames) {
  SpatialOutlierFilter filter = make_filter(2);
  std::vector<PeakPair> frame;
  // Ranges step by 0.05 m, so each point has at least two points within 0.25 m one or two pairs
  // away; pair 0 has pairs 1 and 2 at 10.05 and 10.1 m.
  for (uint16_t r = 0; r < 5; ++r) frame.push_back(one_point_pair(r, 10.0f + 0.05f * r));
  const std::vector<PeakPair> out = run_frame(filter, frame);
  EXPECT_EQ(ramp_counts(out), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  for (const PeakPair& p : out) EXPECT_EQ(p.samples[0].drop_reason, DropReason::Valid) << p.ramp_count;
  EXPECT_EQ(filter.points_validated(), 5u);

  // The same point alone in the next frame has no neighbours.
  const std::vector<PeakPair> lone = run_frame(filter, {one_point_pair(5, 10.0f)});
  ASSERT_EQ(lone.size(), 1u);
  // With min_neighbors 2 and no neighbour found, the point is rejected; the boundary emptied the
  // window, so the earlier frame's points at the same range don't count.
  EXPECT_EQ(lone[0].samples[0].drop_reason, DropReason::SpatialOutlierRejection);
  EXPECT_EQ(filter.points_rejected(), 1u);
}

// A window of 37 pairs with the tested point in the middle and one close point
// `offset` pairs later (negative: earlier); only the listed neighbour positions
// (1, 2, 14 to 18 pairs away) are searched.
TEST(SpatialOutlierFilter, NeighbourPositions) {
  struct Case {
    int offset;
    uint8_t min_neighbors;
    DropReason expected;
  };
  // Offsets 3 and -13 fall outside the searched positions, so the close point is never found;
  // offset 16 with min_neighbors 2 finds only one neighbour and fails.
  const Case cases[] = {
      {16, 1, DropReason::Valid},   {16, 2, DropReason::SpatialOutlierRejection},
      {-16, 1, DropReason::Valid},  {1, 1, DropReason::Valid},
      {-2, 1, DropReason::Valid},   {14, 1, DropReason::Valid},
      {-15, 1, DropReason::Valid},  {18, 1, DropReason::Valid},
      {-18, 1, DropReason::Valid},  {3, 1, DropReason::SpatialOutlierRejection},
      {-13, 1, DropReason::SpatialOutlierRejection}, {0, 0, DropReason::Valid},
  };
  for (const auto& c : cases) {
    SpatialOutlierFilter filter = make_filter(c.min_neighbors);
    PipelineItems last;
    // Pair k releases pair k - 18, so the last push, k = 36, returns exactly the tested pair 18;
    // an offset of 16 puts the 20.1 m point at pair 34, 0.1 m away.
    for (int k = 0; k < 37; ++k) {
      const uint16_t r = static_cast<uint16_t>(k);
      if (k == 18) {
        last = filter.process(one_point_pair(r, 20.0f));
      } else if (c.offset != 0 && k == 18 + c.offset) {
        last = filter.process(one_point_pair(r, 20.1f));
      } else {
        last = filter.process(blank_pair(r));
      }
    }
    const std::vector<PeakPair> out = pairs_of(last);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ramp_count, 18);
    EXPECT_EQ(out[0].samples[0].drop_reason, c.expected) << "offset " << c.offset << " min " << int{c.min_neighbors};
  }
}

// The tested point against one candidate in the next pair, min_neighbors 1,
// default thresholds of 0.25 m and 0.25 m/s.
TEST(SpatialOutlierFilter, NeighbourTests) {
  struct Case {
    const char* name;
    PointSample candidate;
    DropReason expected;
  };
  // The tested point sits in slot 3 of pair 0 and the candidate in slot 5 of pair 1, so a
  // neighbour need not share the slot.
  const PointSample p = sample(10.0f, 1.0f, 100, 64);
  // Azimuth indices may differ by one and elevation indices by four; range and velocity
  // differences equal to the threshold pass, 0.3 m/s (1.0 against 0.7) fails, a NaN difference
  // does not reject, and a candidate already marked invalid is no neighbour.
  const Case cases[] = {
      {"identical", sample(10.0f, 1.0f, 100, 64), DropReason::Valid},
      {"azimuth index 1 away", sample(10.0f, 1.0f, 101, 64), DropReason::Valid},
      {"azimuth index 2 away", sample(10.0f, 1.0f, 102, 64), DropReason::SpatialOutlierRejection},
      {"azimuth index 2 below", sample(10.0f, 1.0f, 98, 64), DropReason::SpatialOutlierRejection},
      {"elevation index 4 away", sample(10.0f, 1.0f, 100, 60), DropReason::Valid},
      {"elevation index 5 away", sample(10.0f, 1.0f, 100, 69), DropReason::SpatialOutlierRejection},
      {"range exactly at threshold", sample(10.25f, 1.0f, 100, 64), DropReason::Valid},
      {"range beyond threshold", sample(10.3f, 1.0f, 100, 64), DropReason::SpatialOutlierRejection},
      {"velocity exactly at threshold", sample(10.0f, 1.25f, 100, 64), DropReason::Valid},
      {"velocity beyond threshold", sample(10.0f, 0.7f, 100, 64), DropReason::SpatialOutlierRejection},
      {"range not a number passes", sample(kNaN, 1.0f, 100, 64), DropReason::Valid},
      {"velocity not a number passes", sample(10.0f, kNaN, 100, 64), DropReason::Valid},
      {"invalid candidate", sample(10.0f, 1.0f, 100, 64, DropReason::InvalidPeakSnrThreshold),
       DropReason::SpatialOutlierRejection},
  };
  for (const auto& c : cases) {
    SpatialOutlierFilter filter = make_filter(1);
    PeakPair tested = blank_pair(0);
    tested.samples[3] = p;
    PeakPair other = blank_pair(1);
    other.samples[5] = c.candidate;
    const std::vector<PeakPair> out = run_frame(filter, {tested, other});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].samples[3].drop_reason, c.expected) << c.name;
  }
}

TEST(SpatialOutlierFilter, InvalidPointsAreNeverChangedOrCounted) {
  SpatialOutlierFilter filter = make_filter(2);
  // blank_pair's slot 0 is already InvalidPeakZeroPower; slot 1 is made invalid too, so slot 2 is
  // the only valid point, has no neighbour, and is the only one tested and counted.
  PeakPair pair = blank_pair(0);
  pair.samples[1] = sample(10.0f, 0.0f, 0, 32, DropReason::InvalidPointNegativeRange);
  pair.samples[2] = sample(10.0f, 0.0f, 0, 64);
  const std::vector<PeakPair> out = run_frame(filter, {pair});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].samples[0].drop_reason, DropReason::InvalidPeakZeroPower);
  EXPECT_EQ(out[0].samples[1].drop_reason, DropReason::InvalidPointNegativeRange);
  EXPECT_EQ(out[0].samples[2].drop_reason, DropReason::SpatialOutlierRejection);
  EXPECT_EQ(filter.points_validated() + filter.points_rejected(), 1u);
  // Only the reason changes.
  PeakPair expected = pair;
  // The bytewise comparison of the whole sample array shows the filter writes nothing but
  // drop_reason.
  expected.samples[2].drop_reason = DropReason::SpatialOutlierRejection;
  EXPECT_EQ(std::memcmp(&out[0].samples, &expected.samples, sizeof(PointSamples)), 0);
}

// A rejected point is still the untouched original while it waits in the
// window, so it counts as a neighbour for the pairs after it.
TEST(SpatialOutlierFilter, WindowKeepsTheUntestedPairs) {
  SpatialOutlierFilter filter = make_filter(2);
  // Pair 0 has one neighbour (pair 1); pair 1 has two (pairs 0 and 2).
  const std::vector<PeakPair> out =
      run_frame(filter, {one_point_pair(0, 10.0f), one_point_pair(1, 10.2f), one_point_pair(2, 10.4f)});
  ASSERT_EQ(out.size(), 3u);
  // Ranges 10.0, 10.2 and 10.4: points 0.2 m apart are neighbours, the outer two 0.4 m apart are
  // not, so only the middle point reaches two.
  EXPECT_EQ(out[0].samples[0].drop_reason, DropReason::SpatialOutlierRejection);
  EXPECT_EQ(out[1].samples[0].drop_reason, DropReason::Valid);
  EXPECT_EQ(out[2].samples[0].drop_reason, DropReason::SpatialOutlierRejection);
}

TEST(SpatialOutlierFilter, DroppedRampsReleaseTheWindowWithoutNeighboursAcrossTheGap) {
  SpatialOutlierFilter filter = make_filter(1);
  filter.process(one_point_pair(0, 10.0f));
  filter.process(one_point_pair(1, 10.0f));
  filter.process(one_point_pair(2, 30.0f));
  // With min_neighbors 1, pairs 0 and 1 at 10 m confirm each other while pair 2 at 30 m finds
  // none; all three leave at once instead of waiting for 18 more pairs.
  const PipelineItems released = filter.process(DroppedRamps{1});
  EXPECT_EQ(describe(released), (std::vector<std::string>{"pair 0", "pair 1", "pair 2"}));
  // A single dropped ramp raises dropped_blocks from 0 to 37.
  EXPECT_EQ(filter.dropped_blocks(), 37u);
  const std::vector<PeakPair> pairs = pairs_of(released);
  EXPECT_EQ(pairs[0].samples[0].drop_reason, DropReason::Valid);
  EXPECT_EQ(pairs[2].samples[0].drop_reason, DropReason::SpatialOutlierRejection);

  // The window is empty: the pair after the gap waits 18 pairs again, and a
  // close point before the gap is no neighbour of it.
  EXPECT_TRUE(filter.process(one_point_pair(5, 30.0f)).empty());
  // Pairs 6 to 22 are 17 blanks, so pair 23 is the 18th after pair 5 and releases it.
  for (uint16_t r = 6; r < 23; ++r) EXPECT_TRUE(filter.process(blank_pair(r)).empty()) << r;
  const std::vector<PeakPair> after = pairs_of(filter.process(blank_pair(23)));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ramp_count, 5);
  EXPECT_EQ(after[0].samples[0].drop_reason, DropReason::SpatialOutlierRejection);

  // A gap longer than the window counts every missing pair.
  EXPECT_EQ(describe(filter.process(DroppedRamps{50})).size(), 18u);
  // The 18 released pairs are 6 to 23, still waiting after pair 5 left; the count grows by 50,
  // from 37 to 87, while a gap of 2 on the now empty window releases nothing and adds 37.
  EXPECT_EQ(filter.dropped_blocks(), 87u);
  EXPECT_TRUE(filter.process(DroppedRamps{2}).empty());
  EXPECT_EQ(filter.dropped_blocks(), 124u);
}

TEST(SpatialOutlierFilter, CreationAndShutdownLines) {
  Capture capture;
  {
    SpatialOutlierConfig config;
    config.range_threshold = 0.5f;
    config.doppler_threshold = 0.1f;
    config.min_neighbors = 1;
    SpatialOutlierFilter created(config);
    // The moved-from filter logs no shutdown lines, which the single shutdown block in expected
    // relies on.
    SpatialOutlierFilter filter = std::move(created);
    // Three points close together and one far away.
    run_frame(filter, {one_point_pair(0, 10.0f), one_point_pair(1, 10.1f), one_point_pair(2, 10.2f),
                       one_point_pair(3, 50.0f)});
    // DroppedRamps after the boundary finds an empty window but still adds 37 dropped blocks.
    filter.process(DroppedRamps{3});
  }
  // At the wider 0.5 m range threshold the three close points are valid and the 50 m point is not,
  // giving 1 rejected of 4, 25.00%.
  const std::vector<std::string> expected = {
      "SpatialOutlierFilter: range_thresh=0.50m, doppler_thresh=0.10m/s, min_neighbors=1",
      "SpatialOutlierFilter shutting down",
      "  Points validated: 3, rejected: 1 (25.00%)",
      "  Dropped blocks (from upstream): 37",
  };
  EXPECT_EQ(capture.messages(kSpatialOutlierFilterLogTarget), expected);
  // The dropped-blocks line is logged at warning level.
  EXPECT_TRUE(capture.contains(Level::Warn, kSpatialOutlierFilterLogTarget, "  Dropped blocks (from upstream): 37"));

  capture.clear();
  { SpatialOutlierFilter idle = make_filter(); }
  EXPECT_EQ(capture.messages(kSpatialOutlierFilterLogTarget), (std::vector<std::string>{
                                           "SpatialOutlierFilter: range_thresh=0.25m, doppler_thresh=0.25m/s, min_neighbors=2",
                                           "SpatialOutlierFilter shutting down",
                                           "  Points validated: 0, rejected: 0 (0.00%)",
                                           "  No dropped blocks from upstream",
                                       }));
}
