/*
 * Builds point generation's settings from the dsp and bounds sections. create first runs
 * validate_dsp_config, then copies the fields across, turning the probability of false alarm into
 * an SNR threshold and the elevation field of view into radians. The caller prepares the bounds
 * argument beforehand with bounds_in_radians.
 */
#include "nimbar_dsp/dsp_config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/float_text.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {

std::optional<float> to_radians(std::optional<float> degrees) {
  if (!degrees) return std::nullopt;
  return *degrees * kDegreesToRadians;
}

}  // namespace

Result<void> validate_dsp_config(const DspConfig& config) {
  const float bw = config.bandwidth_hz;
  // Written as the negation of an in-range test so that a NaN bandwidth also fails.
  if (!(bw >= 500000000.0f && bw <= 10000000000.0f)) {
    return Error(fmt::format("Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]", float_plain(bw)));
  }
  const float fov = config.elevation_fov_deg;
  if (fov <= 0.0f || fov >= 180.0f) {
    return Error(fmt::format("Invalid elevation_fov_deg {}. Must be in range (0, 180)", float_plain(fov)));
  }
  if (config.pfa && (*config.pfa < 1e-6f || *config.pfa > 1e-3f)) {
    TLOG_WARN(kDspConfigLogTarget, "Probability of False Alarm {} is outside typical range [1e-6, 1e-3]",
              float_plain(*config.pfa));
  }
  return {};
}

PointBounds bounds_in_radians(const BoundsConfig& b) {
  return PointBounds{
      .range_min = b.range_min,
      .range_max = b.range_max,
      .doppler_min = b.doppler_min,
      .doppler_max = b.doppler_max,
      .azimuth_min = to_radians(b.azimuth_deg_min),
      .azimuth_max = to_radians(b.azimuth_deg_max),
      .elevation_min = to_radians(b.elevation_deg_min),
      .elevation_max = to_radians(b.elevation_deg_max),
  };
}

// Example: pfa = 1e-3 gives 768 × (1e-3^(−1/768) − 1) ≈ 768 × 0.00904 ≈ 6.94. A smaller pfa gives
// a larger threshold.
float snr_threshold_from_pfa(float pfa) {
  const float exponent = -1.0f / 768.0f;
  return 768.0f * (std::pow(pfa, exponent) - 1.0f);
}

Result<DspSettings> DspSettings::create(const DspConfig& config, const PointBounds& bounds,
                                        const std::optional<VelocityCorrection>& velocity,
                                        const std::optional<ReflectanceScale>& reflectance) {
  // Validation comes first, so an invalid bandwidth or field of view returns its error before any
  // setting is built.
  if (auto valid = validate_dsp_config(config); !valid) return std::move(valid).error();

  DspSettings s;
  // Without pfa, snr_threshold stays empty and point generation applies no SNR test.
  if (config.pfa) {
    TLOG_INFO(kDspConfigLogTarget, "Using Probability of False Alarm: {}", float_plain(*config.pfa));
    s.snr_threshold = snr_threshold_from_pfa(*config.pfa);
  }
  s.bounds = bounds;
  s.iq_mask = config.iq_mask;
  if (velocity) {
    s.velocity_tables = *velocity;
    s.direction = VelocityDirection::Forward;
  }
  s.vel_corr_factor = config.vel_corr_factor;
  s.bandwidth_hz = config.bandwidth_hz;
  // Stored in radians: the default 22.5 degrees becomes about 0.3927.
  s.elevation_fov = config.elevation_fov_deg * kDegreesToRadians;
  if (reflectance) s.reflectance_scale = *reflectance;
  s.force_positive_range = config.force_positive_range;
  return s;
}

}  // namespace tamsio::nimbar
