// The built-in scenes the simulated sensor looks at, chosen by name. A scene
// answers one question: what does a ray from the sensor at a given azimuth
// and elevation hit at a given time, if anything. Sensor frame: x ahead, y to
// the left, z up, azimuth from +x towards +y, elevation above the x-y plane.
// Radial velocity is positive for a target moving away from the sensor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamsio::nimbar_sim {

struct SceneReturn {
  double range_m;
  double radial_velocity_mps;
};

class Scene {
 public:
  virtual ~Scene() = default;
  // The nearest surface along the ray; nothing when the ray leaves the scene.
  virtual std::optional<SceneReturn> trace(double azimuth_rad, double elevation_rad,
                                           double time_s) const = 0;
  // True when trace() along this ray does not depend on time.
  virtual bool is_static(double azimuth_rad, double elevation_rad) const = 0;
};

// Parameters of all scenes; each scene reads the ones it names.
struct SceneParams {
  std::string name = "wall";
  double range_m = 10.0;          // wall: its distance ahead; moving: the target's starting range
  double velocity_mps = 2.0;      // moving: the target's radial velocity
  double room_depth_m = 12.0;     // room: distance to the front wall
  double room_width_m = 8.0;      // room: distance between the side walls
  double room_height_m = 3.0;     // room: floor to ceiling
  double sensor_height_m = 1.2;   // room: sensor above the floor
  double background_m = 40.0;     // moving: the wall behind the target
};

// "wall": a flat wall across the view at range_m.
// "room": a box room with floor, ceiling, walls and four boxes on the floor.
// "moving": a target 10 x 10 degrees wide straight ahead, moving radially at
//   velocity_mps from range_m, in front of a still wall at background_m; the
//   target reappears at 1 m (or at the wall) when it reaches the other end.
Result<std::unique_ptr<Scene>> make_scene(const SceneParams& params);

// Names make_scene() knows, in a stable order.
const std::vector<std::string_view>& scene_names();

}  // namespace tamsio::nimbar_sim
