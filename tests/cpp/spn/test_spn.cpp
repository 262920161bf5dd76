// The single point noise filter on hand-built groups: the one-group delay and
// the first group's short blocks, the neighbourhood of two blocks on either
// side, the distance around 1, and which codes it leaves alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "spn/spn.hpp"
#include "support/float_values.hpp"

namespace tamsio::spn {
namespace {

constexpr DropCode kValid = 1;
constexpr DropCode kNoReturn = 2;

Point point_at(float range, float velocity, DropCode code = kValid) {
  Point p{};
  p.x = range;
  p.radial_vel = velocity;
  p.drop_reason = code;
  return p;
}

// Every point valid, on a wall 10 m away, standing still.
PointGroup steady_group(uint32_t sequence = 0) {
  PointGroup g;
  g.header.message_type = MessageType::PointGroup;
  g.info.sequence = sequence;
  for (Point& p : g.points) p = point_at(10.0f, 0.0f);
  return g;
}

Point& at(std::vector<PointGroup>& groups, size_t stream_block, size_t channel) {
  return groups[stream_block / kBlocksPerGroup].points[(stream_block % kBlocksPerGroup) * kChannelsPerBlock + channel];
}

// Runs `groups` through a fresh filter; gives what each call returned.
std::vector<std::optional<PointGroup>> run(const std::vector<PointGroup>& groups) {
  SpnFilter filter(SpnConfig{});
  std::vector<std::optional<PointGroup>> out;
  for (const PointGroup& g : groups) out.push_back(filter.process(g));
  return out;
}

TEST(SpnFilter, DelaysByOneGroupAndMarksTheFirstGroupsShortBlocks) {
  std::vector<PointGroup> groups;
  for (uint32_t i = 0; i < 3; ++i) groups.push_back(steady_group(i));
  groups[0].points[3].drop_reason = 9;  // block0: marked like the rest of its block
  groups[0].points[20].drop_reason = 9;  // block2: fully compared, keeps its code
  const auto out = run(groups);

  EXPECT_FALSE(out[0].has_value());
  ASSERT_TRUE(out[1].has_value());
  const PointGroup& first = *out[1];
  EXPECT_EQ(first.info.sequence, 0u);
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    const DropCode expected = i < 16 ? kDropCodeNoise : (i == 20 ? DropCode{9} : kValid);
    EXPECT_EQ(first.points[i].drop_reason, expected) << "point " << i;
  }
  ASSERT_TRUE(out[2].has_value());
  EXPECT_EQ(*out[2], groups[1]);  // a steady group comes back unchanged
}

TEST(SpnFilter, SteadyStreamIsNeverMarkedAfterTheFirstGroup) {
  std::vector<PointGroup> groups;
  for (uint32_t i = 0; i < 12; ++i) groups.push_back(steady_group(i));
  const auto out = run(groups);
  for (size_t i = 2; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].has_value());
    EXPECT_EQ(*out[i], groups[i - 1]) << "group " << i - 1;
  }
}

// Channel 0 holds the judged point A and at most one other valid point B on
// the stream; every other channel-0 point nearby has no return. A stays valid
// exactly when B lies within two blocks of it and matches it.
struct NeighbourCase {
  size_t a_block;  // stream block of A (4 to 7 lie in the second group)
  int offset;      // stream blocks from A to B
  float r_a, r_b, v_a, v_b;
  bool stays_valid;
};

class SpnNeighbours : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(SpnNeighbours, AValidPointNeedsOneMatchWithinTwoBlocks) {
  const NeighbourCase c = GetParam();
  std::vector<PointGroup> groups;
  for (uint32_t i = 0; i < 4; ++i) groups.push_back(steady_group(i));
  for (size_t b = 0; b < 16; ++b) at(groups, b, 0) = point_at(10.0f, 0.0f, kNoReturn);
  at(groups, c.a_block, 0) = point_at(c.r_a, c.v_a);
  at(groups, static_cast<size_t>(static_cast<int>(c.a_block) + c.offset), 0) = point_at(c.r_b, c.v_b);

  const auto out = run(groups);
  const size_t g = c.a_block / kBlocksPerGroup;
  ASSERT_TRUE(out[g + 1].has_value());
  const PointGroup& judged = *out[g + 1];
  const DropCode a = judged.points[(c.a_block % kBlocksPerGroup) * kChannelsPerBlock].drop_reason;
  EXPECT_EQ(a, c.stays_valid ? kValid : kDropCodeNoise);
  // The other channels are steady and stay valid; invalid points keep their code.
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    if (i % kChannelsPerBlock != 0) {
      EXPECT_EQ(judged.points[i].drop_reason, kValid) << "point " << i;
    }
  }
}

using tamsio::test::kNaN;

INSTANTIATE_TEST_SUITE_P(
    Window, SpnNeighbours,
    ::testing::Values(
        // Identical points match from each of the four neighbouring blocks,
        // across the group boundary too, and not from three blocks away.
        NeighbourCase{6, -2, 10.0f, 10.0f, 0.0f, 0.0f, true}, NeighbourCase{6, -1, 10.0f, 10.0f, 0.0f, 0.0f, true},
        NeighbourCase{6, +1, 10.0f, 10.0f, 0.0f, 0.0f, true}, NeighbourCase{6, +2, 10.0f, 10.0f, 0.0f, 0.0f, true},
        NeighbourCase{5, -2, 10.0f, 10.0f, 0.0f, 0.0f, true}, NeighbourCase{4, -1, 10.0f, 10.0f, 0.0f, 0.0f, true},
        NeighbourCase{7, +2, 10.0f, 10.0f, 0.0f, 0.0f, true}, NeighbourCase{6, -3, 10.0f, 10.0f, 0.0f, 0.0f, false},
        NeighbourCase{6, +3, 10.0f, 10.0f, 0.0f, 0.0f, false},
        // No valid neighbour at all.
        NeighbourCase{6, 0, 10.0f, 10.0f, 0.0f, 0.0f, false}));

INSTANTIATE_TEST_SUITE_P(
    Distance, SpnNeighbours,
    ::testing::Values(
        NeighbourCase{6, -1, 10.0f, 11.54f, 0.0f, 0.21f, true},   // d ~ 0.99
        NeighbourCase{6, -1, 10.0f, 11.65f, 0.0f, 0.2f, false},   // d slightly above 1
        NeighbourCase{6, -1, 10.0f, 12.5f, 0.0f, 0.0f, false},    // d ~ 1.136
        NeighbourCase{6, +1, 10.0f, 10.0f, 0.0f, 0.3f, true},     // d exactly 1
        NeighbourCase{6, +1, 10.0f, 10.0f, 0.0f, 0.31f, false},
        NeighbourCase{6, +1, 10.0f, 10.0f, 0.0f, -0.25f, true},   // the sign does not matter
        NeighbourCase{6, +1, kNaN, 10.0f, 0.0f, 0.0f, false},     // NaN never matches
        NeighbourCase{6, +1, 10.0f, 10.0f, 0.0f, kNaN, false}));

TEST(SpnFilter, RangeIsTheNormOfThePosition) {
  // B sits 10 m away along a diagonal: the same range as A on the x axis.
  std::vector<PointGroup> groups;
  for (uint32_t i = 0; i < 3; ++i) groups.push_back(steady_group(i));
  for (size_t b = 0; b < 12; ++b) at(groups, b, 0) = point_at(10.0f, 0.0f, kNoReturn);
  at(groups, 6, 0) = point_at(10.0f, 0.0f);
  Point& b = at(groups, 5, 0);
  b = point_at(0.0f, 0.0f);
  b.y = 6.0f;
  b.z = -8.0f;
  const auto out = run(groups);
  ASSERT_TRUE(out[2].has_value());
  EXPECT_EQ(out[2]->points[2 * kChannelsPerBlock].drop_reason, kValid);
  EXPECT_EQ(out[2]->points[1 * kChannelsPerBlock].drop_reason, kValid);
}

TEST(SpnFilter, MinMatchesRaisesTheBar) {
  SpnConfig config;
  config.min_matches = 2;
  SpnFilter filter(config);
  std::vector<PointGroup> groups;
  for (uint32_t i = 0; i < 3; ++i) groups.push_back(steady_group(i));
  for (size_t b = 0; b < 12; ++b) at(groups, b, 0) = point_at(10.0f, 0.0f, kNoReturn);
  at(groups, 6, 0) = point_at(10.0f, 0.0f);
  at(groups, 7, 0) = point_at(10.0f, 0.0f);  // one match only
  at(groups, 5, 1) = point_at(30.0f, 0.0f);  // channel 1 at 5: far from its neighbours, which keep 10 m
  std::optional<PointGroup> judged;
  for (const PointGroup& g : groups) judged = filter.process(g);
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(judged->points[2 * kChannelsPerBlock].drop_reason, kDropCodeNoise);
  EXPECT_EQ(judged->points[3 * kChannelsPerBlock].drop_reason, kDropCodeNoise);
  EXPECT_EQ(judged->points[1 * kChannelsPerBlock + 1].drop_reason, kDropCodeNoise);
  EXPECT_EQ(judged->points[2 * kChannelsPerBlock + 1].drop_reason, kValid);  // three matches
}

TEST(SpnFilter, TraceLineForEachPairOfValidPoints) {
  log::Capture capture;
  {
    // Trace records are written only when the level is enabled; Capture takes all.
    SpnFilter filter(SpnConfig{});
    PointGroup g = steady_group();
    for (size_t i = 0; i < kPointsPerGroup; ++i) {
      if (i % kChannelsPerBlock != 0) g.points[i].drop_reason = kNoReturn;
    }
    g.points[8] = point_at(11.0f, 0.5f);
    (void)filter.process(g);
  }
  const auto lines = capture.messages(kSpnLogTarget);
  // The first group: five comparisons within it, one valid pair each on channel 0.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "SPN: r(10,10) , d(0,0) -> 0");                 // block3 with block2
  EXPECT_EQ(lines[1], "SPN: r(10,11) , d(0,0.5) -> 1.7275385");       // block3 with block1
}

}  // namespace
}  // namespace tamsio::spn
