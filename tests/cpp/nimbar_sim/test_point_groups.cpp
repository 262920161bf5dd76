#include <gtest/gtest.h>

#include <cmath>

#include "nimbar_sim/point_groups.hpp"

using namespace tamsio::nimbar_sim;

TEST(PointGroupStream, GroupsCountUpAndCarryTheFrame) {
  StreamConfig config;
  config.scan.peaks_per_frame = 64;
  config.first_frame = 9;
  config.first_sequence = 500;
  auto stream = PointGroupStream::create(config);
  ASSERT_TRUE(stream.has_value());
  std::vector<SimPointGroup> groups;
  stream->next_frame(groups);
  stream->next_frame(groups);
  ASSERT_EQ(groups.size(), 16u);
  EXPECT_EQ(stream->groups_per_frame(), 8u);
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    EXPECT_EQ(g.sequence, 500u + i);
    EXPECT_EQ(g.frame_index, i < 8 ? 9u : 10u);
    EXPECT_EQ(g.message_type, 1);
    EXPECT_EQ(g.device_type, 3);
    const uint64_t t = config.start_time_ns + i * 8 * 16384;
    EXPECT_EQ(g.timestamp_seconds, static_cast<int64_t>(t / 1000000000));
    EXPECT_EQ(g.timestamp_nanoseconds, static_cast<int32_t>(t % 1000000000));
    for (unsigned block = 0; block < 4; ++block) {
      const unsigned ramp = (i % 8) * 8 + block * 2;
      for (unsigned ch = 0; ch < 8; ++ch) {
        const SimPoint& p = g.points[block * 8 + ch];
        const unsigned elevation = (ch * 32 + (ramp % 32 / 2) * 2) % 256;
        EXPECT_EQ(p.point_index, elevation | ((ramp / 32) << 12));
        EXPECT_EQ(p.nanosecs_since_frame, static_cast<int32_t>(ramp * 16384));
        EXPECT_EQ(p.drop_code, 1);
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
  std::vector<SimPointGroup> groups;
  stream->next_frame(groups);
  size_t on_target = 0, on_wall = 0;
  for (const auto& g : groups) {
    for (const auto& p : g.points) {
      ASSERT_EQ(p.drop_code, 1);
      const float range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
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
  config.scan.peaks_per_frame = 36;
  EXPECT_FALSE(PointGroupStream::create(config).has_value());
}
