/*
 * Checks the scene ray tracer against hand-placed geometry. A ray aimed with towards() at a known
 * point on a surface must hit at that point's straight-line distance, with that surface's radial
 * velocity. Over time the moving target's range wraps around within its span. Unknown scene names
 * and impossible parameters make make_scene fail.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nimbar_sim/scene.hpp"

using namespace tamsio::nimbar_sim;

namespace {

std::unique_ptr<Scene> scene(SceneParams p) {
  auto s = make_scene(p);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain());
  return std::move(*s);
}

// Azimuth and elevation of the point (x, y, z) seen from the sensor.
std::pair<double, double> towards(double x, double y, double z) {
  // Azimuth is measured in the horizontal plane from +x and elevation up from the horizontal. For
  // example, (10, -4, 1.5) gives about -0.381 rad and 0.138 rad.
  return {std::atan2(y, x), std::atan2(z, std::hypot(x, y))};
}

}  // namespace

TEST(Scene, RaysMeetTheSurfacesWhereTheGeometrySaysSo) {
  SceneParams room;
  room.name = "room";
  SceneParams moving;
  moving.name = "moving";
  moving.range_m = 10;
  moving.velocity_mps = 2;
  struct Case {
    const char* what;
    SceneParams params;
    double x, y, z;  // a point on the surface the ray should meet first
    double velocity;
  };
  const Case cases[] = {
      {"wall ahead", SceneParams{}, 10, 0, 0, 0},
      {"wall off-axis", SceneParams{}, 10, -4, 1.5, 0},
      {"room front wall", room, 12, 0.1, 0.3, 0},
      {"room floor", room, 2.5, 0.1, -1.2, 0},
      {"room ceiling", room, 6, 0, 1.8, 0},
      {"room left wall", room, 5, 4, 0.5, 0},
      {"room box, front face", room, 3, -1, -0.7, 0},
      {"room box, top face", room, 5.5, 1.5, -0.4, 0},
      {"moving target", moving, 10, 0, 0, 2},
      {"wall behind the target", moving, 40, 10, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [az, el] = towards(c.x, c.y, c.z);
    const auto hit = scene(c.params)->trace(az, el, 0.0);
    ASSERT_TRUE(hit.has_value()) << c.what;
    EXPECT_NEAR(hit->range_m, std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z), 1e-9) << c.what;
    EXPECT_EQ(hit->radial_velocity_mps, c.velocity) << c.what;
  }
}

TEST(Scene, MovingTargetTravelsAndComesBack) {
  SceneParams p;
  p.name = "moving";
  p.range_m = 10;
  p.velocity_mps = 3;
  p.background_m = 20;
  const auto s = scene(p);
  // Starting at 10 m and receding at 3 m/s, the target is at 16 m after 2 s, still inside its
  // span.
  EXPECT_NEAR(s->trace(0, 0, 2.0)->range_m, 16.0, 1e-9);
  // The span is 1 m to 19.5 m: after 18.5 m of travel it is back where it began.
  EXPECT_NEAR(s->trace(0, 0, 18.5 / 3)->range_m, 10.0, 1e-9);
  // When approaching, the target passes the 1 m end of the span and reappears 18.5 m further out.
  p.velocity_mps = -3;
  EXPECT_NEAR(scene(p)->trace(0, 0, 4.0)->range_m, 16.5, 1e-9);  // 10 - 12 + 18.5
  EXPECT_FALSE(s->is_static(0, 0));
  EXPECT_TRUE(s->is_static(0.5, 0));
}

TEST(Scene, UnknownNamesAndBadParametersAreRefused) {
  SceneParams p;
  p.name = "forest";
  EXPECT_EQ(make_scene(p).error().message(), "Unknown scene \"forest\"; known scenes: wall, room, moving");
  p.name = "room";
  p.sensor_height_m = 5;
  EXPECT_FALSE(make_scene(p).has_value());
  p = SceneParams{};
  p.name = "moving";
  p.range_m = 39.8;
  // The moving span ends 0.5 m short of the background, which puts it at 39.5 m for the 40 m wall,
  // so a start at 39.8 m lies outside it.
  EXPECT_FALSE(make_scene(p).has_value());
  EXPECT_EQ(scene_names().size(), 3u);
}
