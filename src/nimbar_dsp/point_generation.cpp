/*
 * Turns one up-ramp and one down-ramp peaks record into eight point samples, one per channel.
 * convert_peak refines each peak's bin by fitting a parabola through the logarithms of its power
 * and its two neighbours, then maps the bin to a signed frequency and a noise level. generate
 * checks that the records form a pair, combines each channel's up and down frequencies into range
 * and velocity, and applies velocity correction and bounds. It then scales reflectance and SNR by
 * the elevation's reflectance factor. Every channel yields a sample, and any failure is recorded
 * in its drop_reason.
 */
#include "nimbar_dsp/point_generation.hpp"

#include <cmath>

namespace tamsio::nimbar {

namespace {

constexpr float kBins = 4096.0f;
constexpr float kHalfBins = 2048.0f;
constexpr float kBinWidthHz = 61035.15625f;          // 250 MHz / 4096 bins
constexpr float kSampleRateHz = -250000000.0f;       // folds the upper half to negative
constexpr float kNoiseDivisor = 768.0f;
constexpr float kRangeFactor = 4911.7993f;
constexpr float kVelocityFactor = 7.75e-7f;
constexpr float kBeamsteerDegrees = 0.002f;
constexpr float kRadiansToDegrees = 57.29578f;
// Negative so that elevation falls as the index l grows.
constexpr float kElevationSteps = -254.0f;
constexpr float kCorrectionDivisor = 100.0f;

// The first test that a pair fails names its reason; Valid when it passes.
DropReason pair_reason(const PeaksRecord& up, const PeaksRecord& down) {
  // Checks run in a fixed order, so a pair with both a waveform and a ramp-count mismatch reports
  // only LaserWaveformMismatch.
  if (up.laser_waveform != 0 || down.laser_waveform != 1) return DropReason::LaserWaveformMismatch;
  // The expected count wraps at 16 bits, so up 65535 pairs with down 0.
  if (down.ramp_count != static_cast<uint16_t>(up.ramp_count + 1)) return DropReason::RampCountMismatch;
  if (down.switch_setting != up.switch_setting) return DropReason::SwitchSettingMismatch;
  if (down.beamsteer != up.beamsteer) return DropReason::BeamsteerMismatch;
  return DropReason::Valid;
}

// An absent bound never fails, and a NaN value never fails either, since comparisons with NaN are
// false.
bool below(float value, const std::optional<float>& bound) { return bound && value < *bound; }
bool above(float value, const std::optional<float>& bound) { return bound && value > *bound; }

}  // namespace

PeakConversion convert_peak(const PeakEntry& peak) {
  const uint32_t power = peak.power;
  const uint16_t nme = peak.nme;
  const uint16_t bin = peak.bin;

  DropReason reason = DropReason::Valid;
  // Only the first of these three faults is recorded. Later checks in this function change
  // `reason` only while it is still Valid.
  if (power == 0) {
    reason = DropReason::InvalidPeakZeroPower;
  } else if (nme == 0) {
    reason = DropReason::InvalidPeakZeroNme;
  } else if (bin < 2) {
    reason = DropReason::InvalidPeakLowFreqBin;
  }

  const float l = std::log(static_cast<float>(static_cast<uint32_t>(peak.power_left)));
  const float p = std::log(static_cast<float>(power));
  const float r = std::log(static_cast<float>(static_cast<uint32_t>(peak.power_right)));
  // With equal neighbours (l == r), delta is 0 and amplitude equals the peak power. A zero
  // neighbour makes its logarithm −inf and the result NaN, which the fallback below catches.
  float delta = (l - r) * 0.5f / (l - 2.0f * p + r);
  float amplitude = std::exp((l - r) * -0.25f * delta + p);
  // The fallback keeps the integer bin (delta −0) and the raw power. It marks InvalidInterpolation
  // only if no earlier fault was found.
  if (std::isnan(delta) || std::isnan(amplitude) || std::fabs(delta) >= 0.5f) {
    delta = -0.0f;
    amplitude = static_cast<float>(power);
    if (reason == DropReason::Valid) reason = DropReason::InvalidInterpolation;
  }

  const float h = static_cast<float>(bin) + delta;
  float frequency = 0.0f;
  if (h < 0.0f || h >= kBins) {
    if (reason == DropReason::Valid) reason = DropReason::InvalidPeakHighFreqBin;
  } else {
    // Bins in the upper half are shifted to negative frequencies: h = 100 gives 6103515.625 Hz,
    // and h = 3000 gives 183105468.75 − 250000000 = −66894531.25 Hz.
    frequency = h < kHalfBins ? kBinWidthHz * h : kBinWidthHz * h + kSampleRateHz;
    if (!std::isfinite(frequency)) {
      frequency = 0.0f;
      if (reason == DropReason::Valid) reason = DropReason::InvalidPeakHighFreqBin;
    }
  }

  return PeakConversion{
      .frequency = frequency,
      .amplitude = amplitude,
      .noise = static_cast<float>(nme) / kNoiseDivisor,
      .reason = reason,
  };
}

PointSamples generate(const PeaksRecord& up, const PeaksRecord& down, const DspSettings& s) {
  const DropReason pair = pair_reason(up, down);
  const uint8_t switch_setting = up.switch_setting;
  // beamsteer is read as signed 16-bit, so 0xFFFF means −1 step, −0.002 degrees, before conversion
  // to radians.
  const float azimuth = static_cast<float>(static_cast<int16_t>(up.beamsteer)) * kBeamsteerDegrees *
                        kDegreesToRadians;
  // The ramp count divided by 32: ramp 100 has azimuth index 3.
  const uint16_t azimuth_index = static_cast<uint16_t>(static_cast<uint16_t>(up.ramp_count) >> 5);
  // A zero factor skips correction entirely, so the table lookup below only happens when
  // correction would change the velocity.
  const bool correct_velocity = s.direction != VelocityDirection::Disabled && s.vel_corr_factor != 0.0f;
  const VelocityTable& table =
      s.direction == VelocityDirection::Reverse ? s.velocity_tables.reverse : s.velocity_tables.forward;

  PointSamples out;
  for (size_t c = 0; c < kChannels; ++c) {
    const PeakConversion u = convert_peak(up.peaks[c]);
    const PeakConversion d = convert_peak(down.peaks[c]);
    const bool iq = s.iq_mask[c];
    // Real-only channels use magnitudes, so the sign of the folded frequency is ignored in the
    // range checks and formulas below.
    const float a = iq ? u.frequency : std::fabs(u.frequency);
    const float b = iq ? d.frequency : std::fabs(d.frequency);

    DropReason reason = pair;
    // A pair fault overrides every per-channel reason. Otherwise the order is zero range, negative
    // range, SNR, then the up peak's own fault before the down peak's.
    if (pair == DropReason::Valid) {
      if (a == b) {
        reason = DropReason::InvalidPointZeroRange;
      } else if (a < b) {
        reason = DropReason::InvalidPointNegativeRange;
      } else if (s.snr_threshold && (u.amplitude <= *s.snr_threshold * u.noise ||
                                     d.amplitude <= *s.snr_threshold * d.noise)) {
        reason = DropReason::InvalidPeakSnrThreshold;
      } else {
        reason = u.reason != DropReason::Valid ? u.reason : d.reason;
      }
    }

    // IQ channels take the difference of signed frequencies for range and their sum for Doppler.
    // Real-only channels add magnitudes for range and subtract them for Doppler.
    const float beat = iq ? u.frequency - d.frequency : std::fabs(u.frequency) + std::fabs(d.frequency);
    // Computed for every channel, dropped or not, so each sample carries a range and velocity.
    float range = beat * kRangeFactor / (2.0f * s.bandwidth_hz) * 0.5f;
    if (s.force_positive_range) range = std::fabs(range);

    const float doppler = iq ? u.frequency + d.frequency : std::fabs(u.frequency) - std::fabs(d.frequency);
    float velocity = doppler * kVelocityFactor * 0.5f;

    // Always even, so the 128 table and reflectance rows are indexed by l / 2. For example,
    // channel 3 with switch setting 5 gives l = 106 and k = 53.
    const uint8_t l = static_cast<uint8_t>((c * 32 + switch_setting * 2u) % 256u);
    const size_t k = l / 2u;
    // Example: l = 0 gives +fov/2, and l = 254 gives fov/2 − fov = −fov/2.
    const float elevation = s.elevation_fov * 0.5f + static_cast<float>(l) * (s.elevation_fov / kElevationSteps);

    if (correct_velocity) {
      const auto& coef = table[k];
      const float z = azimuth * kRadiansToDegrees;
      // A quadratic in azimuth degrees using row k's three coefficients, divided by 100 and
      // scaled. It is added before the bounds test, so Doppler bounds see the corrected velocity.
      velocity += s.vel_corr_factor * ((coef[2] * z + coef[1]) * z + coef[0]) / kCorrectionDivisor;
    }

    // Bounds are tested only for otherwise valid samples, in range, velocity, azimuth, elevation
    // order, and only the first failure is recorded.
    if (reason == DropReason::Valid) {
      const PointBounds& bnd = s.bounds;
      if (below(range, bnd.range_min) || above(range, bnd.range_max)) {
        reason = DropReason::RangeBoundsExceeded;
      } else if (below(velocity, bnd.doppler_min) || above(velocity, bnd.doppler_max)) {
        reason = DropReason::DopplerBoundsExceeded;
      } else if (below(azimuth, bnd.azimuth_min) || above(azimuth, bnd.azimuth_max)) {
        reason = DropReason::AzimuthBoundsExceeded;
      } else if (below(elevation, bnd.elevation_min) || above(elevation, bnd.elevation_max)) {
        reason = DropReason::ElevationBoundsExceeded;
      }
    }

    const float scale = s.reflectance_scale.factors[k];
    // Reflectance is range squared times the mean of the two amplitudes, and SNR is the summed
    // amplitude over the summed noise; both are scaled by row k's factor.
    const float amplitude_sum = u.amplitude + d.amplitude;
    out[c] = PointSample{
        .range = range,
        .radial_velocity = velocity,
        .azimuth = azimuth,
        .elevation = elevation,
        .reflectance = range * range * (amplitude_sum * 0.5f) * scale,
        .snr = amplitude_sum / (u.noise + d.noise) * scale,
        .azimuth_index = azimuth_index,
        .elevation_index = l,
        .drop_reason = reason,
    };
  }
  return out;
}

}  // namespace tamsio::nimbar
