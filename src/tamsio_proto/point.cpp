/*
 * Packs grid indices into a point's index word and derives range, azimuth and elevation from its
 * Cartesian coordinates.
 */
#include "tamsio_proto/point.hpp"

#include <cmath>
#include <numbers>

#include "common/internal_fault.hpp"

namespace tamsio {

void Point::set_point_index(uint16_t azimuth_index, uint16_t elevation_index) {
  TAMSIO_ASSERT(elevation_index < 4096, "Elevation must be less than 4096");
  // Example: azimuth 3 and elevation 5 store 5 | (3 << 12) = 12293.
  point_index = static_cast<uint32_t>(elevation_index) | (static_cast<uint32_t>(azimuth_index) << 12);
}

float Point::range() const { return std::sqrt(x * x + y * y + z * z); }

float Point::azimuth() const { return std::atan2(y, x); }

float Point::elevation() const {
  const float h = std::sqrt(x * x + y * y);
  // Near the z axis the sign of z alone picks the result.
  if (h < 1e-10f) {
    if (std::fabs(z) < 1e-10f) return 0.0f;
    return z > 0.0f ? std::numbers::pi_v<float> / 2.0f : -std::numbers::pi_v<float> / 2.0f;
  }
  return std::atan2(z, h);
}

}  // namespace tamsio
