// One measured point as every stage stores it. The first 42 bytes of the record
// are exactly the data section of the encoded point, so encoding and decoding
// copy them as one block; the last two bytes are alignment padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tamsio_proto/drop_reason.hpp"

namespace tamsio {

// Radians to degrees, as every interface that offers degrees applies it.
inline constexpr float kDegreesPerRadian = 57.29578f;

struct Point {
  int32_t nanosecs_since_frame;  // acquisition time after the frame time
  uint32_t point_index;          // bits 0-11 elevation index, 12-27 azimuth index
  float x;                       // metres
  float y;
  float z;
  float radial_vel;              // metres per second
  float snr_linear;
  float calibrated_reflectance;
  float noise_mean_estimate;
  float min_ramp_snr;
  DropCode drop_reason;          // 1 = valid

  // Stores elevation | (azimuth << 12). An elevation index of 4096 or more is
  // refused with an InternalFault ("Elevation must be less than 4096") and the
  // point is left unchanged.
  void set_point_index(uint16_t azimuth_index, uint16_t elevation_index);

  uint16_t azimuth_idx() const { return static_cast<uint16_t>((point_index >> 12) & 0xFFFF); }
  uint16_t elevation_idx() const { return static_cast<uint16_t>(point_index & 0xFFF); }

  bool is_valid() const { return drop_reason == kDropCodeValid; }

  // Distance from the sensor origin, single precision.
  float range() const;
  // atan2(y, x), radians.
  float azimuth() const;
  // atan2(z, hypot(x, y)) in radians; 0 or +-pi/2 on the z axis (within 1e-10).
  float elevation() const;

  bool operator==(const Point&) const = default;
};

// Bytes of a point that travel in a message; the rest of the record is padding.
inline constexpr size_t kEncodedPointBytes = 42;

static_assert(sizeof(Point) == 44);
static_assert(alignof(Point) == 4);
static_assert(std::is_trivially_copyable_v<Point> && std::is_standard_layout_v<Point>);
static_assert(offsetof(Point, nanosecs_since_frame) == 0);
static_assert(offsetof(Point, point_index) == 4);
static_assert(offsetof(Point, x) == 8);
static_assert(offsetof(Point, y) == 12);
static_assert(offsetof(Point, z) == 16);
static_assert(offsetof(Point, radial_vel) == 20);
static_assert(offsetof(Point, snr_linear) == 24);
static_assert(offsetof(Point, calibrated_reflectance) == 28);
static_assert(offsetof(Point, noise_mean_estimate) == 32);
static_assert(offsetof(Point, min_ramp_snr) == 36);
static_assert(offsetof(Point, drop_reason) == 40);
static_assert(offsetof(Point, drop_reason) + sizeof(DropCode) == kEncodedPointBytes);

}  // namespace tamsio
