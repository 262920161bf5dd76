// Where the simulated sensor looks on each ramp. A frame is a sweep of the
// scan mirror over azimuth columns; each column takes 32 ramps, one up/down
// pair for each of the 16 optical switch settings, so that azimuth index =
// ramp_count / 32 and the eight receive channels of the 16 pairs cover the
// 128 elevation rows (elevation index = (channel * 32 + switch * 2) mod 256).
//
// Default scan: 6144 ramps per frame (192 columns, 24,576 points, one frame
// every 100.7 ms at one ramp per 16,384 ns), 60 degrees of azimuth, 22.5
// degrees of elevation, 2 GHz chirp bandwidth, every channel complex (IQ).
#pragma once

#include <array>
#include <cstdint>

#include "common/error.hpp"
#include "nimbar_receiver/sensor_records.hpp"

namespace tamsio::nimbar_sim {

inline constexpr uint16_t kRampsPerColumn = 32;
inline constexpr uint8_t kSwitchSettings = 16;
inline constexpr uint64_t kRampPeriodNs = 16384;

struct ScanConfig {
  // Ramps per frame; even, 2 to 65534. A count that is not a multiple of 32
  // leaves the last column short.
  uint16_t peaks_per_frame = 6144;
  double azimuth_fov_deg = 60.0;   // swept symmetrically about azimuth 0
  float elevation_fov_deg = 22.5f; // as the point generation settings use it
  float bandwidth_hz = 2e9f;       // chirp sweep bandwidth
  std::array<bool, nimbar::kChannels> iq_mask{true, true, true, true, true, true, true, true};

  bool operator==(const ScanConfig&) const = default;
};

// Checks the ranges stated on each field; the error names the field and value.
Result<void> validate(const ScanConfig& scan);

uint16_t column_count(const ScanConfig& scan);

// Where ramp `ramp_count` of a frame points.
struct RampPosition {
  uint16_t column;       // azimuth index
  uint8_t switch_setting;
  uint8_t laser_waveform;  // 0 up, 1 down
};
RampPosition ramp_position(uint16_t ramp_count);

// Beam steering of `column` in 0.002 degree units. A forward sweep
// (mirror_dir != 0) runs from -fov/2 to +fov/2, a reverse one back.
int16_t beamsteer_for(const ScanConfig& scan, uint16_t column, uint8_t mirror_dir);

// The angles the point generation derives from a ramp header, in radians,
// computed the same way in 32-bit floats.
float azimuth_rad(int16_t beamsteer);
uint8_t elevation_index(unsigned channel, uint8_t switch_setting);
float elevation_rad(const ScanConfig& scan, uint8_t elevation_index);

}  // namespace tamsio::nimbar_sim
