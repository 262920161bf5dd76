// Point generation's configuration: the `dsp` and `bounds` sections as the
// configuration holds them, and the point-generation settings built from them:
// everything point generation reads for every point, built once from the two
// sections and the loaded correction files, read-only afterwards except the
// velocity-correction direction, which the frame bridge keeps in step with the
// scan mirror.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "nimbar_dsp/reflectance_correction.hpp"
#include "nimbar_dsp/velocity_correction.hpp"

namespace tamsio::nimbar {

// The `dsp` section.
struct DspConfig {
  std::optional<uint16_t> peaks_per_frame;  // ramps per frame; absent = the sensor's default
  std::optional<float> pfa;                 // probability of false alarm; absent = no threshold
  std::array<bool, 8> iq_mask{true, true, true, true, true, true, true, true};  // true = complex FFT
  std::optional<std::string> vel_corr_file;
  float vel_corr_factor = 1.0f;
  std::optional<std::string> refl_scale_file;
  float bandwidth_hz = 2000000000.0f;
  float elevation_fov_deg = 22.5f;
  bool force_positive_range = false;
  std::optional<uint16_t> discard_first_n_peaks;
  bool operator==(const DspConfig&) const = default;
};

// Fails when the bandwidth lies outside [0.5 GHz, 10 GHz] or the elevation
// field of view outside (0, 180) degrees. A `pfa` outside [1e-6, 1e-3] is only
// warned about and used unchanged.
Result<void> validate_dsp_config(const DspConfig& config);

// The `bounds` section: the bounds a point must lie within, angles in degrees
// as the user gives them. An absent bound does not limit.
struct BoundsConfig {
  std::optional<float> range_min;
  std::optional<float> range_max;
  std::optional<float> doppler_min;
  std::optional<float> doppler_max;
  std::optional<float> azimuth_deg_min;
  std::optional<float> azimuth_deg_max;
  std::optional<float> elevation_deg_min;
  std::optional<float> elevation_deg_max;
  bool operator==(const BoundsConfig&) const = default;
};

inline constexpr float kDegreesToRadians = 0.017453292f;

// The same bounds as point generation tests them: metres, metres per second
// and radians. An absent bound does not limit.
struct PointBounds {
  std::optional<float> range_min;
  std::optional<float> range_max;
  std::optional<float> doppler_min;
  std::optional<float> doppler_max;
  std::optional<float> azimuth_min;
  std::optional<float> azimuth_max;
  std::optional<float> elevation_min;
  std::optional<float> elevation_max;
  bool operator==(const PointBounds&) const = default;
};

// The configured bounds with the four angle bounds turned from degrees into
// radians (× 0.017453292); range and Doppler bounds are copied unchanged.
PointBounds bounds_in_radians(const BoundsConfig& bounds);

struct DspSettings {
  std::optional<float> snr_threshold;  // α; a peak needs amplitude > α × noise
  PointBounds bounds;
  std::array<bool, 8> iq_mask{};       // true: complex spectrum; false: real-only
  VelocityCorrection velocity_tables;
  float vel_corr_factor = 1.0f;
  VelocityDirection direction = VelocityDirection::Disabled;
  float bandwidth_hz = 0.0f;
  float elevation_fov = 0.0f;          // radians
  ReflectanceScale reflectance_scale = ReflectanceScale::unity();
  bool force_positive_range = false;

  // Validates `config` and builds the settings. The direction starts Forward
  // when velocity tables are given and stays Disabled otherwise; without a
  // reflectance scale every factor is 1.0. Logs the probability of false alarm
  // when one is set.
  static Result<DspSettings> create(const DspConfig& config, const PointBounds& bounds,
                                    const std::optional<VelocityCorrection>& velocity,
                                    const std::optional<ReflectanceScale>& reflectance);
};

// α = 768 × (pfa^(−1/768) − 1), in 32-bit floats.
float snr_threshold_from_pfa(float pfa);

}  // namespace tamsio::nimbar
