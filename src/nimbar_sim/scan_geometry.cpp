/*
 * Maps a ramp's index within a frame to its azimuth column, switch setting and up/down waveform.
 * It then turns columns and channels into the beam steering and angles that the point generation
 * derives, in the same 32-bit float arithmetic. None of the functions keeps state; callers combine
 * ramp_position with beamsteer_for and the elevation helpers.
 */
#include "nimbar_sim/scan_geometry.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tamsio::nimbar_sim {

Result<void> validate(const ScanConfig& scan) {
  if (scan.peaks_per_frame < 2 || scan.peaks_per_frame % 2 != 0 || scan.peaks_per_frame > 65534) {
    return Error(fmt::format("peaks_per_frame must be even and within [2, 65534], got {}",
                             scan.peaks_per_frame));
  }
  if (!(scan.azimuth_fov_deg >= 0.0 && scan.azimuth_fov_deg <= 120.0)) {
    return Error(fmt::format("azimuth_fov_deg must be within [0, 120], got {}", scan.azimuth_fov_deg));
  }
  if (!(scan.elevation_fov_deg > 0.0f && scan.elevation_fov_deg < 180.0f)) {
    return Error(fmt::format("elevation_fov_deg must be within (0, 180), got {}", scan.elevation_fov_deg));
  }
  if (!(scan.bandwidth_hz >= 5e8f && scan.bandwidth_hz <= 1e10f)) {
    return Error(fmt::format("bandwidth_hz must be within [5e8, 1e10], got {}", scan.bandwidth_hz));
  }
  return {};
}

uint16_t column_count(const ScanConfig& scan) {
  // Rounds up: 6144 ramps give 192 columns, and 100 ramps give 4 columns, the last holding only 4
  // ramps.
  return static_cast<uint16_t>((scan.peaks_per_frame + kRampsPerColumn - 1) / kRampsPerColumn);
}

RampPosition ramp_position(uint16_t ramp_count) {
  const unsigned within = ramp_count % kRampsPerColumn;
  // For example, ramp 37 gives column 1, switch setting 2 (5 / 2) and waveform 1, a down-ramp.
  return {static_cast<uint16_t>(ramp_count / kRampsPerColumn), static_cast<uint8_t>(within / 2),
          static_cast<uint8_t>(within % 2)};
}

int16_t beamsteer_for(const ScanConfig& scan, uint16_t column, uint8_t mirror_dir) {
  const double columns = column_count(scan);
  // Columns sit at their centres. With 60 degrees over 192 columns, column 0 is at −29.84375
  // degrees: beamsteer −14922 forward and +14922 in reverse.
  double az_deg = -scan.azimuth_fov_deg / 2 + scan.azimuth_fov_deg * (column + 0.5) / columns;
  if (mirror_dir == 0) az_deg = -az_deg;
  return static_cast<int16_t>(std::lround(az_deg / 0.002));
}

float azimuth_rad(int16_t beamsteer) {
  return static_cast<float>(beamsteer) * 0.002f * 0.017453292f;
}

uint8_t elevation_index(unsigned channel, uint8_t switch_setting) {
  // For channels below 8 and switch settings below 16 the sum is at most 254, so every index is
  // even and the modulo never changes it.
  return static_cast<uint8_t>((channel * 32u + switch_setting * 2u) % 256u);
}

float elevation_rad(const ScanConfig& scan, uint8_t elevation_index) {
  const float fov = scan.elevation_fov_deg * 0.017453292f;
  // Index 0 looks up at +fov/2, and elevation falls linearly to −fov/2 at index 254.
  return fov * 0.5f + static_cast<float>(elevation_index) * (fov / -254.0f);
}

}  // namespace tamsio::nimbar_sim
