/*
 * Checks the point groups PointGroupStream produces as a client sees them: each group is encoded
 * into a message, decoded again and compared, then its header, sequence number, timing and
 * per-point steering indices are matched against values worked out from the ramps it came from. A
 * second test runs one full sweep over a moving target and sorts the points by velocity into
 * target and background wall. It ends by showing that 36 peaks per frame is refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nimbar_sim/point_groups.hpp"
#include "tamsio_proto/point_group.hpp"

using namespace tamsio::nimbar_sim;
using tamsio::Point;
using tamsio::PointGroup;

// The groups of a frame as the point-stream client gets them: each encoded
// into one message and decoded again.
TEST(PointGroupStream, GroupsTravelAsMessagesCountUpAndCarryTheScene) {
  StreamConfig config;
  config.scan.peaks_per_frame = 64;
  config.first_frame = 9;
  config.first_sequence = 500;
  auto stream = PointGroupStream::create(config);
  ASSERT_TRUE(stream.has_value());
  std::vector<PointGroup> made;
  stream->next_frame(made);
  stream->next_frame(made);
  // Two frames of 64 ramps give 16 groups. Each group spans 8 ramps in four blocks, and each block
  // is one up-ramp with one point per each of the eight channels.
  ASSERT_EQ(made.size(), 16u);
  EXPECT_EQ(stream->groups_per_frame(), 8u);
  for (size_t i = 0; i < made.size(); ++i) {
    auto bytes = tamsio::encode_point_group(made[i]);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().chain();
    auto decoded = tamsio::decode_point_group(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    ASSERT_EQ(*decoded, made[i]) << "group " << i;
    const PointGroup& g = *decoded;
    EXPECT_EQ(g.info.sequence, 500u + i);
    EXPECT_EQ(g.header.frame_index, i < 8 ? 9u : 10u);
    EXPECT_EQ(g.header.message_type, tamsio::MessageType::PointGroup);
    EXPECT_EQ(g.header.device_id(), "NMB-000");
    EXPECT_EQ(g.header.proto_version, tamsio::kCurrentProtoVersion);
    EXPECT_TRUE(tamsio::is_compatible_proto_version(g.header.proto_version));
    // Groups follow each other 8 ramps of 16384 ns apart with no gap at the frame boundary, so
    // group 9 starts 72 × 16384 = 1,179,648 ns after start_time_ns.
    const uint64_t t = config.start_time_ns + i * 8 * 16384;
    EXPECT_EQ(g.header.timestamp_seconds, static_cast<int64_t>(t / 1000000000));
    EXPECT_EQ(g.header.timestamp_nanoseconds, static_cast<int32_t>(t % 1000000000));
    for (unsigned block = 0; block < 4; ++block) {
      const unsigned ramp = (i % 8) * 8 + block * 2;
      for (unsigned ch = 0; ch < 8; ++ch) {
        const Point& p = g.points[block * 8 + ch];
        // Each channel owns 32 elevation rows, and the switch setting (ramp % 32) / 2 picks an
        // even row within them. For ramp 28 on channel 5 this gives 5 × 32 + 14 × 2 = 188.
        const unsigned elevation = (ch * 32 + (ramp % 32 / 2) * 2) % 256;
        EXPECT_EQ(p.elevation_idx(), elevation);
        EXPECT_EQ(p.azimuth_idx(), ramp / 32);
        EXPECT_EQ(p.nanosecs_since_frame, static_cast<int32_t>(ramp * 16384));
        ASSERT_TRUE(p.is_valid());
        // On the wall at 10 m ahead.
        EXPECT_NEAR(p.x, 10.0f, 1e-4f);
        EXPECT_EQ(p.radial_vel, 0.0f);
        EXPECT_NEAR(p.snr_linear, 200.0f, 1e-3f);
      }
    }
  }
}

TEST(PointGroupStream, MovingTargetPointsCarryItsVelocity) {
  StreamConfig config;
  config.scan.peaks_per_frame = 6144;
  config.scene.name = "moving";
  config.scene.range_m = 10;
  config.scene.velocity_mps = -4;
  auto stream = PointGroupStream::create(config);
  ASSERT_TRUE(stream.has_value());
  std::vector<PointGroup> groups;
  stream->next_frame(groups);
  size_t on_target = 0, on_wall = 0;
  for (const auto& g : groups) {
    for (const auto& p : g.points) {
      ASSERT_TRUE(p.is_valid());
      const float range = p.range();
      if (p.radial_vel == -4.0f) {
        ++on_target;
        EXPECT_LT(range, 10.0f);
      } else {
        ++on_wall;
        EXPECT_EQ(p.radial_vel, 0.0f);
        EXPECT_GE(p.x, 39.99f);
      }
    }
  }
  EXPECT_GT(on_target, 100u);
  EXPECT_GT(on_wall, on_target);
  // 36 is even but is not a multiple of the 8 ramps a group spans.
  config.scan.peaks_per_frame = 36;
  EXPECT_FALSE(PointGroupStream::create(config).has_value());
}
