// Point generation: one up-ramp and the down-ramp after it become eight
// PointSamples, one per receive channel. Each channel's two spectral peaks give
// two beat frequencies; their difference gives the range and their sum the
// radial velocity. Every problem becomes the sample's DropReason; nothing here
// fails or allocates, and all arithmetic is in 32-bit floats so that results
// are the same bit for bit on every x86_64.
#pragma once

#include <array>
#include <cstdint>

#include "nimbar_dsp/dsp_config.hpp"
#include "nimbar_receiver/sensor_records.hpp"
#include "tamsio_proto/drop_reason.hpp"

namespace tamsio::nimbar {

struct PointSample {
  float range;            // metres
  float radial_velocity;  // metres per second, after velocity correction
  float azimuth;          // radians
  float elevation;        // radians
  float reflectance;      // calibrated reflectance
  float snr;              // linear signal-to-noise ratio
  uint16_t azimuth_index; // the up-ramp's ramp_count >> 5
  uint8_t elevation_index;  // (channel × 32 + switch_setting × 2) mod 256
  DropReason drop_reason;   // Valid or the first reason found
};
static_assert(sizeof(PointSample) == 28);

using PointSamples = std::array<PointSample, kChannels>;

// One peak turned into a beat frequency, an interpolated amplitude and a noise
// level, with the reason it cannot be used (Valid when it can).
struct PeakConversion {
  float frequency;  // hertz; negative for the upper half of the spectrum
  float amplitude;  // peak power after log-parabolic interpolation
  float noise;      // nme / 768
  DropReason reason;
};

PeakConversion convert_peak(const PeakEntry& peak);

// The eight samples of the pair (`up`, `down`), in channel order 0 to 7.
PointSamples generate(const PeaksRecord& up, const PeaksRecord& down, const DspSettings& settings);

}  // namespace tamsio::nimbar
