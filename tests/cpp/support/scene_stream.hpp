// The simulator's scenes as test cases: a scene with its range, radial
// velocity and channel mask, the stream configuration that traces it, and the
// first two frames of that stream (the forward and the reverse sweep), whose
// ramp pairs the tests compare with the scene's truth channel by channel.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "nimbar_sim/sensor_stream.hpp"

namespace tamsio::test {

inline constexpr std::array<bool, 8> kEveryChannelIq{true, true, true, true, true, true, true, true};

struct SceneCase {
  const char* scene;
  double range;     // metres; 0 keeps the scene's own
  double velocity;  // radial, metres per second
  std::array<bool, 8> iq = kEveryChannelIq;

  // Every scene but the moving target puts a return on every channel.
  bool fills_every_channel() const { return std::string_view(scene) != "moving"; }
};

inline std::ostream& operator<<(std::ostream& out, const SceneCase& c) {
  return out << c.scene << " " << c.range << " " << c.velocity;
}

// Each scene once or more: near and far walls, the room, a target moving away
// and one coming closer, and real-only channels (every second one and a few
// more) that cannot tell a target that is not moving away.
inline const SceneCase kSceneCases[] = {
    {"wall", 10.0, 0.0},
    {"wall", 100.0, 0.0},
    {"wall", 120.0, 0.0},
    {"room", 0.0, 0.0},
    {"moving", 8.0, 3.0},
    {"moving", 20.0, -7.5},
    {"moving", 25.0, -7.5},
    {"moving", 8.0, 3.0, {true, false, true, false, true, true, false, true}},
};

// The default stream configuration, tracing `c`.
inline nimbar_sim::StreamConfig scene_config(const SceneCase& c) {
  nimbar_sim::StreamConfig config;
  config.scene.name = c.scene;
  if (c.range > 0) config.scene.range_m = c.range;
  config.scene.velocity_mps = c.velocity;
  config.scan.iq_mask = c.iq;
  return config;
}

// A stream of `config` and its first two frames; nothing (and a test failure)
// when the configuration is refused or a channel return could not be carried.
struct TwoSweeps {
  nimbar_sim::SensorStream stream;
  std::vector<nimbar_sim::Datagram> datagrams;
};

inline std::optional<TwoSweeps> two_sweeps(const nimbar_sim::StreamConfig& config) {
  auto stream = nimbar_sim::SensorStream::create(config);
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().chain());
  if (!stream) return std::nullopt;
  std::vector<nimbar_sim::Datagram> out;
  stream->next_frame(out);  // forward sweep
  stream->next_frame(out);  // reverse sweep
  EXPECT_EQ(stream->counts().unrepresentable, 0u);
  if (stream->counts().unrepresentable != 0) return std::nullopt;
  return TwoSweeps{std::move(*stream), std::move(out)};
}

}  // namespace tamsio::test
