/*
 * Ray-casts the three built-in scenes from a sensor at the origin. Each scene turns azimuth and
 * elevation into a unit direction and keeps the smallest positive distance over its planes and
 * boxes. Infinity stands for no hit, so std::min picks the nearest surface. Only the moving target
 * reports a velocity or depends on time. make_scene checks each scene's parameters, then hands the
 * built scene to the caller as a unique_ptr.
 */
#include "nimbar_sim/scene.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tamsio::nimbar_sim {
namespace {

struct Vec {
  double x, y, z;
};

Vec direction(double az, double el) {
  return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// Because a miss is infinity, std::min over all candidates keeps any real hit, and a comparison
// with == detects that nothing was hit.
constexpr double kNone = std::numeric_limits<double>::infinity();

// Distance along unit ray d from the origin to the plane coordinate[axis] = at.
double hit_plane(const Vec& d, int axis, double at) {
  const double c = axis == 0 ? d.x : axis == 1 ? d.y : d.z;
  // A ray parallel to the plane never reaches it.
  if (std::abs(c) < 1e-12) return kNone;
  const double t = at / c;
  // Because the ray starts at the origin, the distance is simply at / c; a hit behind the sensor
  // (t ≤ 0) counts as none.
  return t > 0 ? t : kNone;
}

struct Box {
  Vec lo, hi;
};

// Slab test; the entry distance, or none when the ray misses or starts inside.
double hit_box(const Vec& d, const Box& b) {
  // t0 starts at 0, so only the part of the ray in front of the sensor can count as entry.
  double t0 = 0, t1 = kNone;
  const double dd[3] = {d.x, d.y, d.z}, lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(dd[i]) < 1e-12) {
      // When the ray is parallel to this slab, it is either inside the slab everywhere or nowhere,
      // depending on whether the origin lies between lo and hi.
      if (lo[i] > 0 || hi[i] < 0) return kNone;
      continue;
    }
    double a = lo[i] / dd[i], c = hi[i] / dd[i];
    if (a > c) std::swap(a, c);
    t0 = std::max(t0, a);
    t1 = std::min(t1, c);
    if (t0 > t1) return kNone;
  }
  // An origin inside the box leaves t0 at 0, so that case also reports no hit.
  return t0 > 0 ? t0 : kNone;
}

class Wall final : public Scene {
 public:
  explicit Wall(double range) : range_(range) {}
  std::optional<SceneReturn> trace(double az, double el, double) const override {
    // Straight ahead the distance is range_; at azimuth 60 degrees and elevation 0 it is range_ /
    // cos 60° = 2 × range_.
    const double t = hit_plane(direction(az, el), 0, range_);
    if (t == kNone) return std::nullopt;
    return SceneReturn{t, 0.0};
  }
  bool is_static(double, double) const override { return true; }

 private:
  double range_;
};

class Room final : public Scene {
 public:
  explicit Room(const SceneParams& p)
      : depth_(p.room_depth_m), half_width_(p.room_width_m / 2), floor_(-p.sensor_height_m),
        ceiling_(p.room_height_m - p.sensor_height_m) {
    const double f = floor_;
    // Box corners are given relative to the sensor, and each box rests on the floor at z = f.
    boxes_ = {Box{{3.0, -1.5, f}, {4.0, -0.5, f + 1.0}}, Box{{5.0, 1.0, f}, {6.5, 2.5, f + 0.8}},
              Box{{7.5, -3.0, f}, {9.0, -1.8, f + 1.6}}, Box{{9.5, 0.2, f}, {10.2, 0.9, f + 0.5}}};
  }
  std::optional<SceneReturn> trace(double az, double el, double) const override {
    const Vec d = direction(az, el);
    double t = hit_plane(d, 0, depth_);
    t = std::min(t, hit_plane(d, 1, half_width_));
    t = std::min(t, hit_plane(d, 1, -half_width_));
    t = std::min(t, hit_plane(d, 2, floor_));
    t = std::min(t, hit_plane(d, 2, ceiling_));
    for (const auto& b : boxes_) t = std::min(t, hit_box(d, b));
    if (t == kNone) return std::nullopt;
    return SceneReturn{t, 0.0};
  }
  bool is_static(double, double) const override { return true; }

 private:
  double depth_, half_width_, floor_, ceiling_;
  std::array<Box, 4> boxes_;
};

class Moving final : public Scene {
 public:
  Moving(double range, double velocity, double background)
      : start_(range), velocity_(velocity), background_(background) {}
  std::optional<SceneReturn> trace(double az, double el, double time_s) const override {
    if (on_target(az, el)) {
      // Reappear at the near end (or the wall) after crossing the span.
      const double near = 1.0, span = background_ - 0.5 - near;
      // Wraps the range into [near, near + span). The inner fmod is negative for a negative
      // offset, so adding span and taking fmod again brings it back into range. Example: start 10,
      // velocity 2 and background 40 give a span of 38.5; at 20 s the offset 9 + 40 = 49 wraps to
      // 10.5, giving a range of 11.5 m. With velocity −2 at 5 s, the offset −1 becomes 37.5,
      // giving 38.5 m.
      const double r = near + std::fmod(std::fmod(start_ - near + velocity_ * time_s, span) + span, span);
      // Every ray on the target gets the same range, not the distance to a flat plane.
      return SceneReturn{r, velocity_};
    }
    const double t = hit_plane(direction(az, el), 0, background_);
    if (t == kNone) return std::nullopt;
    return SceneReturn{t, 0.0};
  }
  // A ray depends on time only when it falls on the target and the target moves.
  bool is_static(double az, double el) const override { return velocity_ == 0.0 || !on_target(az, el); }

 private:
  static bool on_target(double az, double el) {
    // The target spans five degrees either side of zero, in both azimuth and elevation.
    constexpr double kHalfWidth = 5.0 * 3.14159265358979323846 / 180.0;
    return std::abs(az) <= kHalfWidth && std::abs(el) <= kHalfWidth;
  }

  double start_, velocity_, background_;
};

// Rejects NaN and infinity as well as zero and negative values.
bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

const std::vector<std::string_view>& scene_names() {
  // A function-local static, so the returned reference stays valid for the whole program.
  static const std::vector<std::string_view> names{"wall", "room", "moving"};
  return names;
}

Result<std::unique_ptr<Scene>> make_scene(const SceneParams& p) {
  if (p.name == "wall") {
    if (!positive(p.range_m)) return Error(fmt::format("wall range must be above 0 m, got {}", p.range_m));
    return std::unique_ptr<Scene>(new Wall(p.range_m));
  }
  if (p.name == "room") {
    // Requiring the room height above the sensor height keeps ceiling_ positive and floor_
    // negative.
    if (!positive(p.room_depth_m) || !positive(p.room_width_m) || !positive(p.sensor_height_m) ||
        !(p.room_height_m > p.sensor_height_m)) {
      return Error(fmt::format(
          "room needs positive depth, width and sensor height below the ceiling, got depth {} width {} "
          "height {} sensor height {}",
          p.room_depth_m, p.room_width_m, p.room_height_m, p.sensor_height_m));
    }
    return std::unique_ptr<Scene>(new Room(p));
  }
  if (p.name == "moving") {
    // A background above 2 m keeps the wrap span, background − 1.5 m, above 0.5 m. The range must
    // lie in [1, background − 0.5).
    if (!(p.background_m > 2.0) || !(p.range_m >= 1.0) || !(p.range_m < p.background_m - 0.5) ||
        !std::isfinite(p.velocity_mps)) {
      return Error(fmt::format(
          "moving target needs 1 m <= range < background - 0.5 m and a finite velocity, got range {} "
          "background {} velocity {}",
          p.range_m, p.background_m, p.velocity_mps));
    }
    return std::unique_ptr<Scene>(new Moving(p.range_m, p.velocity_mps, p.background_m));
  }
  return Error(fmt::format("Unknown scene \"{}\"; known scenes: wall, room, moving", p.name));
}

}  // namespace tamsio::nimbar_sim
