/*
 * Tests the conversion of raw spectral peaks into frequencies and amplitudes, and of an up/down
 * ramp pair into eight point samples. Helpers build pairs whose headers match: consecutive ramp
 * counts, waveform 0 then 1, and equal beamsteer and switch settings. reference_peak and
 * reference_point restate the expected float arithmetic step by step, so expect_same_values can
 * compare convert_peak and generate bit for bit. The cases then pin down each drop reason and
 * their order of precedence. A pair mismatch comes first, then range checks, peak reasons and the
 * SNR threshold, then bounds in the order range, Doppler, azimuth, elevation. Values are expected
 * to be computed even when a point is dropped.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

#include "nimbar_dsp/point_generation.hpp"
#include "support/float_values.hpp"

using tamsio::DropReason;
using tamsio::nimbar::convert_peak;
using tamsio::nimbar::DspConfig;
using tamsio::nimbar::DspSettings;
using tamsio::nimbar::generate;
using tamsio::nimbar::PeakEntry;
using tamsio::nimbar::PeaksRecord;
using tamsio::nimbar::PointBounds;
using tamsio::nimbar::PointSample;
using tamsio::nimbar::ReflectanceScale;
using tamsio::nimbar::VelocityCorrection;
using tamsio::nimbar::VelocityDirection;

namespace {

using tamsio::test::kNaN;
// Equals 250000000 / 4096, the same split reference_peak uses when it shifts bins 2048 and up by
// −250 MHz.
constexpr float kBinWidth = 61035.15625f;  // Hz

// The default nme 1536 gives noise 1536 / 768 = 2 in reference_peak.
PeakEntry peak(uint16_t bin, uint32_t left, uint32_t power, uint32_t right, uint16_t nme = 1536) {
  PeakEntry e;
  e.nme = nme;
  e.bin = bin;
  e.power_left = left;
  e.power = power;
  e.power_right = right;
  return e;
}

// A clean peak: a little skewed towards the right neighbour.
PeakEntry clean_peak(uint16_t bin, uint32_t power = 40000, uint16_t nme = 1536) {
  // Worked example for power 40000: powers 10000, 40000, 20000 give L = 9.2103, P = 10.5966, R =
  // 9.9035. So δ = −0.3466 / −1.9794 ≈ 0.175, inside the ±0.5 window.
  return peak(bin, power / 4, power, power / 2, nme);
}

PeaksRecord ramp(uint16_t ramp_count, uint8_t waveform, int16_t beamsteer = 0, uint8_t switch_setting = 0) {
  PeaksRecord r{};
  // A fixed header, so only the fields passed in differ between ramps. Waveform 0 marks the
  // up-ramp and 1 the down-ramp.
  r.set_timestamp_ns(1'700'000'000'000'000'000ull);
  r.ramp_count = ramp_count;
  r.laser_waveform = waveform;
  r.beamsteer = beamsteer;
  r.switch_setting = switch_setting;
  r.mirror_dir = 1;
  return r;
}

struct Pair {
  PeaksRecord up;
  PeaksRecord down;
};

// An up-ramp and its down-ramp with the same beam position, with valid points
// about 37 m away on every channel (the down-ramp beats lie in the negative half).
Pair pair_at(uint16_t up_ramp = 96, int16_t beamsteer = 0, uint8_t switch_setting = 0) {
  // The down-ramp count must be exactly up + 1. FailingPairMarksEveryChannel shows that a gap or
  // an equal count gives RampCountMismatch.
  Pair p{ramp(up_ramp, 0, beamsteer, switch_setting),
         ramp(static_cast<uint16_t>(up_ramp + 1), 1, beamsteer, switch_setting)};
  // For channel c the IQ range beat is (500 + 20c) + (480 + 20c) = 980 + 40c bins, and the Doppler
  // beat is 20 bins.
  for (size_t c = 0; c < tamsio::nimbar::kChannels; ++c) {
    p.up.peaks[c] = clean_peak(static_cast<uint16_t>(500 + 20 * c));
    p.down.peaks[c] = clean_peak(static_cast<uint16_t>(4096 - 480 - 20 * c));
  }
  return p;
}

DspSettings make_settings(const DspConfig& config = {}, const PointBounds& bounds = {},
                          const std::optional<VelocityCorrection>& velocity = std::nullopt,
                          const std::optional<ReflectanceScale>& scale = std::nullopt) {
  // Goes through DspSettings::create, so the threshold, radians and direction are the derived ones
  // that generate sees.
  auto s = DspSettings::create(config, bounds, velocity, scale);
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

// ---- Reference arithmetic, written out from the formulas ------------------------

struct RefPeak {
  // frequency in Hz after the half-spectrum shift, noise = nme / 768, and reason is the peak's
  // provisional drop reason.
  float frequency;
  float amplitude;
  float noise;
  DropReason reason;
};

// Fits a parabola to the logs of the three powers. The vertex offset is δ = ((L − R)/2) / (L − 2P
// + R), and the amplitude is exp(P − (L − R)·δ/4).
RefPeak reference_peak(const PeakEntry& e) {
  const uint32_t pl = e.power_left, pw = e.power, pr = e.power_right;
  const uint16_t bin = e.bin, nme = e.nme;
  // logf(0) is −inf. A zero neighbour makes δ NaN, so interpolation fails. A zero peak power makes
  // the denominator +inf, so δ = 0 and amplitude exp(−inf) = 0, which counts as interpolated.
  const float L = logf(static_cast<float>(pl));
  const float P = logf(static_cast<float>(pw));
  const float R = logf(static_cast<float>(pr));
  const float numerator = (L - R) * 0.5f;
  const float denominator = (L - 2.0f * P) + R;
  float delta = numerator / denominator;
  const float exponent = ((L - R) * -0.25f) * delta + P;
  float amplitude = expf(exponent);
  // NaN is already excluded, so the negated ≥ acts as |δ| < 0.5, and an offset of exactly 0.5
  // fails.
  const bool interpolated = !std::isnan(delta) && !std::isnan(amplitude) && !(fabsf(delta) >= 0.5f);
  if (!interpolated) {
    // With δ = −0, h = bin + δ is exactly the bin.
    delta = -0.0f;
    amplitude = static_cast<float>(pw);
  }
  // The earliest matching condition names the reason. Zero power outranks zero nme, which outranks
  // a low bin, which outranks a failed interpolation.
  DropReason reason = pw == 0                ? DropReason::InvalidPeakZeroPower
                      : nme == 0             ? DropReason::InvalidPeakZeroNme
                      : bin < 2              ? DropReason::InvalidPeakLowFreqBin
                      : interpolated         ? DropReason::Valid
                                             : DropReason::InvalidInterpolation;
  const float h = static_cast<float>(bin) + delta;
  float frequency = 0.0f;
  if (h < 0.0f || h >= 4096.0f) {
    // Only a Valid reason is replaced, so a zero-power or failed-interpolation peak at bin 4096
    // keeps its own reason. Frequency stays 0 in every out-of-range case.
    if (reason == DropReason::Valid) reason = DropReason::InvalidPeakHighFreqBin;
  } else if (h < 2048.0f) {
    frequency = 61035.15625f * h;
  } else {
    // Example: bin 3072 gives 3072 × 61035.15625 = 187500000, minus 250 MHz = −62500000.
    frequency = 61035.15625f * h - 250000000.0f;
  }
  return {frequency, amplitude, static_cast<float>(nme) / 768.0f, reason};
}

// Every value of channel `c`; the drop reason is left to each test.
PointSample reference_point(const Pair& p, size_t c, const DspSettings& s) {
  // Uses the up-ramp peak and down-ramp peak of channel c, and takes beamsteer, switch setting and
  // ramp count from the up-ramp header only.
  const RefPeak u = reference_peak(p.up.peaks[c]);
  const RefPeak d = reference_peak(p.down.peaks[c]);
  const float fu = u.frequency, fd = d.frequency;
  const bool iq = s.iq_mask[c];

  // An IQ channel keeps the sign, so range uses fu − fd and Doppler uses fu + fd. A real-only
  // channel uses magnitudes, adding them for range and subtracting them for Doppler.
  const float range_beat = iq ? fu - fd : fabsf(fu) + fabsf(fd);
  // Keep every product and quotient in this order: the values are compared bit for bit, and
  // regrouping changes the float rounding.
  float range = ((range_beat * 4911.7993f) / (2.0f * s.bandwidth_hz)) * 0.5f;
  if (s.force_positive_range) range = fabsf(range);
  const float doppler_beat = iq ? fu + fd : fabsf(fu) - fabsf(fd);
  float velocity = (doppler_beat * 7.75e-7f) * 0.5f;

  const int16_t beamsteer = p.up.beamsteer;
  const uint8_t switch_setting = p.up.switch_setting;
  // beamsteer × 0.002 gives degrees, then π/180 gives radians. For example, −2750 → −5.5°.
  const float azimuth = (static_cast<float>(beamsteer) * 0.002f) * 0.017453292f;
  // l = (32c + 2·switch) mod 256, and k = l/2 is the table row. For example, c = 7 with switch 15
  // gives 254, and switch 16 wraps to 0.
  const unsigned l = (static_cast<unsigned>(c) * 32u + switch_setting * 2u) % 256u;
  const unsigned k = l / 2u;
  // Elevation starts at +fov/2 for l = 0 and falls by fov/254 per step, reaching about −fov/2 at
  // 254.
  const float elevation = s.elevation_fov * 0.5f + static_cast<float>(l) * (s.elevation_fov / -254.0f);
  // A NaN factor compares unequal to 0, so the correction still runs and the velocity becomes NaN.
  if (s.direction != VelocityDirection::Disabled && s.vel_corr_factor != 0.0f) {
    const auto& row = s.direction == VelocityDirection::Forward ? s.velocity_tables.forward[k]
                                                                : s.velocity_tables.reverse[k];
    // z is the azimuth back in degrees. The row is evaluated by Horner's rule as row[0] + row[1]·z
    // + row[2]·z², then scaled by factor / 100.
    const float z = azimuth * 57.29578f;
    velocity = velocity + (s.vel_corr_factor * ((row[2] * z + row[1]) * z + row[0])) / 100.0f;
  }
  // Row k of the scale is the last multiplication on both reflectance and snr.
  const float scale = s.reflectance_scale.factors[k];
  const uint16_t ramp_count = p.up.ramp_count;
  return PointSample{
      .range = range,
      .radial_velocity = velocity,
      .azimuth = azimuth,
      .elevation = elevation,
      .reflectance = ((range * range) * ((u.amplitude + d.amplitude) * 0.5f)) * scale,
      .snr = ((u.amplitude + d.amplitude) / (u.noise + d.noise)) * scale,
      .azimuth_index = static_cast<uint16_t>(ramp_count >> 5),
      .elevation_index = static_cast<uint8_t>(l),
      .drop_reason = DropReason::Unknown,
  };
}

// Comparing bit patterns tells +0 from −0 and one NaN pattern from another, which float == cannot.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Bit-for-bit equality of every value; the drop reason is compared apart.
void expect_same_values(const PointSample& got, const PointSample& want, const std::string& where) {
  // where labels the failing case and channel in each message.
  EXPECT_EQ(bits(got.range), bits(want.range)) << where << " range " << got.range << " vs " << want.range;
  EXPECT_EQ(bits(got.radial_velocity), bits(want.radial_velocity))
      << where << " velocity " << got.radial_velocity << " vs " << want.radial_velocity;
  EXPECT_EQ(bits(got.azimuth), bits(want.azimuth)) << where << " azimuth";
  EXPECT_EQ(bits(got.elevation), bits(want.elevation)) << where << " elevation";
  EXPECT_EQ(bits(got.reflectance), bits(want.reflectance)) << where << " reflectance";
  EXPECT_EQ(bits(got.snr), bits(want.snr)) << where << " snr";
  EXPECT_EQ(got.azimuth_index, want.azimuth_index) << where;
  EXPECT_EQ(got.elevation_index, want.elevation_index) << where;
}

// Prints the enum's numeric value in failure messages.
std::string name_of(DropReason r) { return std::to_string(static_cast<int>(r)); }

}  // namespace

// ---- Peak conversion ------------------------------------------------------------

TEST(ConvertPeak, ProvisionalReasonsAndInterpolationFailures) {
  // Each entry pairs a peak with the provisional reason and whether its interpolation should
  // succeed.
  struct Case {
    const char* name;
    PeakEntry entry;
    DropReason reason;
    bool interpolated;  // false: the bin itself and the raw power are used
  };
  const Case cases[] = {
      {"clean", clean_peak(500), DropReason::Valid, true},
      {"zero_power", peak(500, 10, 0, 10), DropReason::InvalidPeakZeroPower, true},
      {"zero_power_and_nme", peak(500, 10, 0, 10, 0), DropReason::InvalidPeakZeroPower, true},
      {"zero_power_low_bin", peak(1, 10, 0, 10), DropReason::InvalidPeakZeroPower, true},
      {"zero_nme", peak(500, 100, 400, 200, 0), DropReason::InvalidPeakZeroNme, true},
      {"zero_nme_low_bin", peak(0, 100, 400, 200, 0), DropReason::InvalidPeakZeroNme, true},
      {"bin_1", peak(1, 100, 400, 200), DropReason::InvalidPeakLowFreqBin, true},
      {"bin_0", peak(0, 100, 400, 200), DropReason::InvalidPeakLowFreqBin, true},
      {"bin_2", peak(2, 100, 400, 200), DropReason::Valid, true},
      {"bin_0_leaning_left", peak(0, 200, 400, 100), DropReason::InvalidPeakLowFreqBin, true},  // h < 0
      {"equal_neighbours", peak(700, 300, 900, 300), DropReason::Valid, true},
      {"delta_just_below_half", peak(700, 1, 100, 99), DropReason::Valid, true},
      {"three_equal_powers", peak(700, 500, 500, 500), DropReason::InvalidInterpolation, false},
      {"zero_left_neighbour", peak(700, 0, 500, 200), DropReason::InvalidInterpolation, false},
      {"zero_right_neighbour", peak(700, 200, 500, 0), DropReason::InvalidInterpolation, false},
      {"neighbour_above_peak", peak(700, 100, 200, 1000), DropReason::InvalidInterpolation, false},
      {"delta_beyond_half", peak(700, 1000, 100, 1), DropReason::InvalidInterpolation, false},
      {"log_linear_slope", peak(700, 1000, 100, 10), DropReason::InvalidInterpolation, false},
      // An earlier reason wins over a failed interpolation.
      {"three_equal_low_bin", peak(1, 500, 500, 500), DropReason::InvalidPeakLowFreqBin, false},
      {"three_equal_zero_nme", peak(700, 500, 500, 500, 0), DropReason::InvalidPeakZeroNme, false},
      {"bin_4095", peak(4095, 10, 1000, 500), DropReason::Valid, true},
      {"bin_4096", peak(4096, 300, 900, 300), DropReason::InvalidPeakHighFreqBin, true},
      {"bin_65535", peak(65535, 300, 900, 300), DropReason::InvalidPeakHighFreqBin, true},
      {"bin_4096_interpolation_failed", peak(4096, 5, 5, 5), DropReason::InvalidInterpolation, false},
      {"bin_4096_zero_power", peak(4096, 5, 0, 5), DropReason::InvalidPeakZeroPower, true},
  };
  // For each case, checks the reason, then matches frequency and amplitude to the reference bit
  // for bit, and noise to nme / 768.
  for (const auto& c : cases) {
    const auto got = convert_peak(c.entry);
    const RefPeak want = reference_peak(c.entry);
    EXPECT_EQ(got.reason, c.reason) << c.name << ": " << name_of(got.reason);
    EXPECT_EQ(bits(got.frequency), bits(want.frequency)) << c.name << " " << got.frequency;
    EXPECT_EQ(bits(got.amplitude), bits(want.amplitude)) << c.name << " " << got.amplitude;
    EXPECT_EQ(got.noise, static_cast<float>(c.entry.nme) / 768.0f) << c.name;
    const uint16_t bin = c.entry.bin;
    // Undoes the half-spectrum shift to recover h. For example, −62500000 + 250 MHz = 187500000,
    // which is bin 3072.
    const float h = got.frequency < 0 ? (got.frequency + 250000000.0f) / kBinWidth : got.frequency / kBinWidth;
    // A failed fit must give exactly the bin and the raw power. A successful fit must land within
    // half a bin.
    if (!c.interpolated) {
      // δ is −0: the frequency is that of the bin, the amplitude the raw power.
      EXPECT_EQ(got.amplitude, static_cast<float>(uint32_t{c.entry.power})) << c.name;
      if (bin < 4096) {
        EXPECT_EQ(h, static_cast<float>(bin)) << c.name;
      }
    } else if (bin < 4096) {
      EXPECT_LT(std::fabs(h - bin), 0.5f) << c.name;
    }
    // Bins at or above 4096 keep frequency 0 whatever their reason.
    if (bin >= 4096) {
      EXPECT_EQ(got.frequency, 0.0f) << c.name;
    }
  }
}

// With R = P the offset is 0.5 in exact arithmetic. Rounding may miss that, so the loop searches
// for powers where the float formula hits it exactly.
TEST(ConvertPeak, OffsetOfExactlyOneHalfFails) {
  // A right neighbour as strong as the peak puts the vertex half-way between the
  // two bins; find powers for which the 32-bit arithmetic gives exactly 0.5.
  std::optional<PeakEntry> half;
  for (uint32_t power = 50; power < 5000 && !half; ++power) {
    for (uint32_t left : {power / 2, power / 3, power / 5, power / 7}) {
      const float L = logf(static_cast<float>(left)), P = logf(static_cast<float>(power));
      // Spelled (L − 2P) + P with R = P, matching the grouping in reference_peak.
      const float delta = ((L - P) * 0.5f) / ((L - 2.0f * P) + P);
      if (delta == 0.5f) {
        half = peak(700, left, power, power);
        break;
      }
    }
  }
  ASSERT_TRUE(half.has_value());
  const auto got = convert_peak(*half);
  EXPECT_EQ(got.reason, DropReason::InvalidInterpolation);
  EXPECT_EQ(got.frequency, 700.0f * kBinWidth);
  EXPECT_EQ(got.amplitude, static_cast<float>(uint32_t{half->power}));
}

// Equal neighbours make the numerator 0, so δ = 0 and the amplitude is exp(ln 900), which is 900
// up to rounding.
TEST(ConvertPeak, InterpolationMovesTowardsTheStrongerNeighbour) {
  // Equal neighbours: δ = 0 and the amplitude is the peak power up to rounding.
  const auto centred = convert_peak(peak(700, 300, 900, 300));
  EXPECT_EQ(centred.frequency, 700.0f * kBinWidth);
  EXPECT_NEAR(centred.amplitude, 900.0f, 900.0f * 1e-6f);

  // L = ln 1, R = ln 99, P = ln 100: δ ≈ 0.4978, and the fitted top lies above the peak.
  const auto skewed = convert_peak(peak(700, 1, 100, 99));
  EXPECT_NEAR(skewed.frequency / kBinWidth, 700.4978, 1e-3);
  // The fitted top lies above the sampled peak because the vertex falls between the bins.
  EXPECT_GT(skewed.amplitude, 100.0f);
  const auto left = convert_peak(peak(700, 99, 100, 1));
  EXPECT_NEAR(left.frequency / kBinWidth, 699.5022, 1e-3);
}

// The lower half of the bins gives positive frequencies, and bin 2048 and up subtract 250 MHz. Bin
// 2048 maps to exactly −125 MHz.
TEST(ConvertPeak, SpectrumUpperHalfIsNegative) {
  struct Case {
    uint16_t bin;
    float frequency;
  };
  const Case cases[] = {
      {2, 2.0f * kBinWidth},
      {1024, 62500000.0f},
      {2047, 125000000.0f - kBinWidth},  // one bin below +125 MHz
      {2048, -125000000.0f},
      {2049, -125000000.0f + kBinWidth},
      {3072, -62500000.0f},
  };
  for (const auto& c : cases) {
    const auto got = convert_peak(peak(c.bin, 300, 900, 300));
    EXPECT_EQ(got.reason, DropReason::Valid) << c.bin;
    EXPECT_EQ(got.frequency, c.frequency) << c.bin;
  }
  // Exactly −61035.15625 in real arithmetic. Near 2.5e8 the float spacing is 16, so the tolerance
  // covers one rounding step.
  EXPECT_NEAR(convert_peak(peak(4095, 300, 900, 300)).frequency, -kBinWidth, 16.0f);
  // A peak at bin 4095 leaning to its right stays below 4096 and stays valid.
  const auto top = convert_peak(peak(4095, 10, 1000, 500));
  EXPECT_EQ(top.reason, DropReason::Valid);
  EXPECT_LT(top.frequency, 0.0f);
  EXPECT_GT(top.frequency, -kBinWidth);
}

// ---- Whole pairs ----------------------------------------------------------------

TEST(GeneratePoints, IqAndRealOnlyChannelsFollowTheFormulas) {
  // Mixes IQ and real-only channels with non-trivial tables and scale. Each channel is checked bit
  // for bit against reference_point in both velocity directions.
  DspConfig config;
  config.iq_mask = {true, false, true, false, true, true, false, false};
  config.pfa = 1e-4f;
  config.bandwidth_hz = 1.5e9f;
  config.elevation_fov_deg = 25.0f;
  VelocityCorrection velocity;
  for (int k = 0; k < 128; ++k) {
    velocity.forward[k] = {0.5f * k, 0.01f, -3e-4f};
    velocity.reverse[k] = {-0.25f * k, 0.02f, 1e-4f};
  }
  ReflectanceScale scale;
  for (int k = 0; k < 128; ++k) scale.factors[k] = 0.5f + k / 100.0f;
  config.vel_corr_factor = 0.8f;
  DspSettings settings = make_settings(config, {}, velocity, scale);

  Pair p = pair_at(333, -2750, 3);
  for (size_t c = 0; c < 8; ++c) {
    const uint16_t up_bin = static_cast<uint16_t>(300 + 40 * c);
    // The IQ down bin 4096 − (up − 20) sits at −(up − 20) bins, and the real-only one at +(up −
    // 20). Both give a range beat of about 2·up − 20 bins and a Doppler beat of about 20 bins.
    if (config.iq_mask[c]) {
      // Complex spectrum: the down-ramp beat lies in the negative half.
      p.up.peaks[c] = peak(up_bin, 9000, 52000 + 100 * c, 21000, 1500);
      p.down.peaks[c] = peak(static_cast<uint16_t>(4096 - (up_bin - 20)), 15000, 47000, 8000, 1700);
    } else {
      p.up.peaks[c] = peak(up_bin, 9000, 52000, 21000, 1500);
      p.down.peaks[c] = peak(static_cast<uint16_t>(up_bin - 20), 15000, 47000, 8000, 1700);
    }
  }

  // The direction is changed after create, so the same settings exercise both tables.
  for (VelocityDirection direction : {VelocityDirection::Forward, VelocityDirection::Reverse}) {
    settings.direction = direction;
    const auto points = generate(p.up, p.down, settings);
    for (size_t c = 0; c < 8; ++c) {
      const std::string where = "channel " + std::to_string(c);
      const PointSample want = reference_point(p, c, settings);
      expect_same_values(points[c], want, where);
      EXPECT_EQ(points[c].drop_reason, DropReason::Valid) << where;

      // The same quantities in double precision, as a check on the reference itself.
      const RefPeak u = reference_peak(p.up.peaks[c]);
      const RefPeak d = reference_peak(p.down.peaks[c]);
      const double fu = u.frequency, fd = d.frequency;
      const bool iq = config.iq_mask[c];
      // A double-precision check of the reference formula itself, within a relative error of 1e-5.
      const double range = (iq ? fu - fd : std::fabs(fu) + std::fabs(fd)) * 4911.7993 / (2 * 1.5e9) * 0.5;
      EXPECT_NEAR(points[c].range, range, 1e-5 * range) << where;
      EXPECT_GT(points[c].range, 20.0f) << where;
      EXPECT_LT(points[c].range, 60.0f) << where;
      EXPECT_EQ(points[c].azimuth_index, 333 >> 5);
      // Switch 3 gives l = 32c + 6, and ramp 333 gives azimuth index 10.
      EXPECT_EQ(points[c].elevation_index, (c * 32 + 6) % 256);
      EXPECT_NEAR(points[c].azimuth, -5.5 * std::numbers::pi / 180.0, 1e-6);
    }
  }
}

// Each case fills all eight channels alike. The cases show that range checks compare the up and
// down frequencies, by magnitude on a real-only channel: mirror bins count as zero range even
// though |fu| + |fd| is 125 MHz. SNR is tested before a failed interpolation (9,9,9 with pfa gives
// the SNR reason), and up-ramp reasons come before down-ramp reasons.
TEST(GeneratePoints, PointReasons) {
  struct Case {
    const char* name;
    bool iq;
    PeakEntry up;
    PeakEntry down;
    std::optional<float> pfa;
    DropReason reason;
  };
  // Up at bin 400 and down at bin 300 give a positive IQ range. Swapping them gives a negative
  // one.
  const PeakEntry good_up = clean_peak(400);
  const PeakEntry good_down = clean_peak(300);
  const Case cases[] = {
      {"valid_iq", true, good_up, good_down, std::nullopt, DropReason::Valid},
      {"valid_real", false, good_up, good_down, std::nullopt, DropReason::Valid},
      {"zero_range", true, good_up, good_up, std::nullopt, DropReason::InvalidPointZeroRange},
      // |+f| equals |−f| on a real-only channel, not on an IQ channel.
      {"mirror_bins_real", false, peak(1024, 300, 900, 300), peak(3072, 300, 900, 300), std::nullopt,
       DropReason::InvalidPointZeroRange},
      {"mirror_bins_iq", true, peak(1024, 300, 900, 300), peak(3072, 300, 900, 300), std::nullopt, DropReason::Valid},
      {"negative_range_iq", true, good_down, good_up, std::nullopt, DropReason::InvalidPointNegativeRange},
      {"negative_range_real", false, clean_peak(3900), clean_peak(300), std::nullopt,
       DropReason::InvalidPointNegativeRange},
      // Two zero-power peaks at one bin: the range test comes first.
      {"zero_power_both_same_bin", true, peak(400, 1, 0, 1), peak(400, 1, 0, 1), std::nullopt,
       DropReason::InvalidPointZeroRange},
      {"up_reason_first", true, peak(400, 1, 10, 1, 0), peak(300, 1, 0, 1), std::nullopt, DropReason::InvalidPeakZeroNme},
      {"down_reason", true, good_up, peak(300, 1, 0, 1), std::nullopt, DropReason::InvalidPeakZeroPower},
      {"down_interpolation", true, good_up, peak(300, 7, 7, 7), std::nullopt, DropReason::InvalidInterpolation},
      {"down_high_bin", true, good_up, peak(5000, 300, 900, 300), std::nullopt, DropReason::InvalidPeakHighFreqBin},
      // nme 768: noise 1. pfa 1e-4 gives α ≈ 9.27, so an amplitude of about 9 fails.
      {"snr_up_weak", true, peak(400, 9, 9, 9, 768), good_down, 1e-4f, DropReason::InvalidPeakSnrThreshold},
      {"snr_down_weak", true, good_up, peak(300, 9, 9, 9, 768), 1e-4f, DropReason::InvalidPeakSnrThreshold},
      {"snr_passes", true, peak(400, 10, 10, 10, 768), peak(300, 10, 10, 10, 768), 1e-4f,
       DropReason::InvalidInterpolation},
      {"snr_without_pfa", true, peak(400, 9, 9, 9, 768), good_down, std::nullopt, DropReason::InvalidInterpolation},
      // The range tests come before the SNR test.
      {"snr_and_negative_range", true, peak(300, 9, 9, 9, 768), good_up, 1e-4f,
       DropReason::InvalidPointNegativeRange},
  };
  for (const auto& c : cases) {
    DspConfig config;
    config.iq_mask.fill(c.iq);
    config.pfa = c.pfa;
    const DspSettings settings = make_settings(config);
    Pair p = pair_at();
    for (size_t ch = 0; ch < 8; ++ch) {
      p.up.peaks[ch] = c.up;
      p.down.peaks[ch] = c.down;
    }
    const auto points = generate(p.up, p.down, settings);
    for (size_t ch = 0; ch < 8; ++ch) {
      EXPECT_EQ(points[ch].drop_reason, c.reason) << c.name << " channel " << ch << ": "
                                                  << name_of(points[ch].drop_reason);
      // Dropped points must still carry the same computed values as the reference.
      expect_same_values(points[ch], reference_point(p, ch, settings), c.name);
    }
  }
}

// Starts from the pfa where α = 9 in exact arithmetic, exp(−768·ln(1 + 9/768)). It then steps one
// float outward each way until the float formula gives exactly 9.
TEST(GeneratePoints, AmplitudeEqualToThresholdFails) {
  // Look for a pfa whose α is exactly 9, with the threshold's own arithmetic.
  const auto alpha_of = [](float pfa) { return 768.0f * (powf(pfa, -1.0f / 768.0f) - 1.0f); };
  float pfa = static_cast<float>(std::exp(-768.0 * std::log1p(9.0 / 768.0)));
  float down = pfa, up = pfa;
  for (int i = 0; i < 100000 && alpha_of(pfa) != 9.0f; ++i) {
    down = std::nextafter(down, 0.0f);
    up = std::nextafter(up, 1.0f);
    // Takes the lower candidate when it hits 9. Otherwise it takes the upper one, which the loop
    // test then checks.
    pfa = alpha_of(down) == 9.0f ? down : up;
  }
  ASSERT_EQ(alpha_of(pfa), 9.0f);
  DspConfig config;
  config.pfa = pfa;
  const DspSettings settings = make_settings(config);
  ASSERT_EQ(*settings.snr_threshold, 9.0f);

  // Three equal powers keep the raw power as amplitude; nme 768 is noise 1.
  for (uint32_t power : {8u, 9u, 10u}) {
    Pair p = pair_at();
    // Channel 1 tests an up-ramp peak and channel 6 a down-ramp peak. Bin 3000 is in the negative
    // half.
    p.up.peaks[1] = peak(400, power, power, power, 768);
    p.down.peaks[6] = peak(3000, power, power, power, 768);
    const auto points = generate(p.up, p.down, settings);
    // An amplitude equal to α fails. Power 10 passes SNR but its three equal powers fail
    // interpolation.
    const DropReason want = power <= 9 ? DropReason::InvalidPeakSnrThreshold : DropReason::InvalidInterpolation;
    EXPECT_EQ(points[1].drop_reason, want) << power;
    EXPECT_EQ(points[6].drop_reason, want) << power;
  }
}

// The threshold scales with noise. With nme 6912 the noise is 9, so 83/9 ≈ 9.22 fails and 84/9 ≈
// 9.33 passes against α ≈ 9.27.
TEST(GeneratePoints, SnrThresholdOnEitherPeak) {
  DspConfig config;
  config.pfa = 1e-4f;
  const DspSettings settings = make_settings(config);
  const float alpha = *settings.snr_threshold;
  // Three equal powers fail the interpolation, so the amplitude is the raw power.
  // With noise 1 (nme 768), an amplitude at most α fails; one above passes.
  const uint32_t at = static_cast<uint32_t>(alpha);  // α ≈ 9.27: power 9 fails, power 10 passes
  ASSERT_LE(static_cast<float>(at), alpha);
  ASSERT_GT(static_cast<float>(at + 1), alpha);

  // nme 6912 is noise 9; α × 9 ≈ 83.4, so powers 83 fail and 84 pass on that side too.
  const uint32_t scaled = static_cast<uint32_t>(alpha * 9.0f);
  struct Case {
    PeakEntry up;
    DropReason reason;
  };
  const Case cases[] = {
      {peak(400, at, at, at, 768), DropReason::InvalidPeakSnrThreshold},
      {peak(400, at + 1, at + 1, at + 1, 768), DropReason::InvalidInterpolation},
      {peak(400, scaled, scaled, scaled, 6912), DropReason::InvalidPeakSnrThreshold},
      {peak(400, scaled + 1, scaled + 1, scaled + 1, 6912), DropReason::InvalidInterpolation},
  };
  for (const auto& c : cases) {
    Pair p = pair_at();
    p.up.peaks[0] = c.up;
    const auto points = generate(p.up, p.down, settings);
    EXPECT_EQ(points[0].drop_reason, c.reason) << uint32_t{c.up.power};
  }
}

// A header mismatch must override every per-channel reason, including invalid peaks, zero range
// and broken bounds.
TEST(GeneratePoints, FailingPairMarksEveryChannel) {
  struct Case {
    const char* name;
    uint8_t up_waveform, down_waveform;
    uint16_t down_ramp;  // the up-ramp is 96
    uint8_t down_switch;
    int16_t down_beamsteer;
    DropReason reason;
  };
  // The up waveform must be 0 and the down waveform 1. The down ramp must be up + 1, and switch
  // and beamsteer must be equal.
  const Case cases[] = {
      {"passing", 0, 1, 97, 4, 100, DropReason::Valid},
      {"up_is_down", 1, 1, 97, 4, 100, DropReason::LaserWaveformMismatch},
      {"down_is_up", 0, 0, 97, 4, 100, DropReason::LaserWaveformMismatch},
      {"down_invalid", 0, 2, 97, 4, 100, DropReason::LaserWaveformMismatch},
      {"ramp_gap", 0, 1, 98, 4, 100, DropReason::RampCountMismatch},
      {"ramp_same", 0, 1, 96, 4, 100, DropReason::RampCountMismatch},
      {"switch", 0, 1, 97, 5, 100, DropReason::SwitchSettingMismatch},
      {"beamsteer", 0, 1, 97, 4, 101, DropReason::BeamsteerMismatch},
      // The first failing test names the reason.
      {"waveform_before_ramp", 1, 0, 50, 5, 0, DropReason::LaserWaveformMismatch},
      {"ramp_before_switch", 0, 1, 50, 5, 0, DropReason::RampCountMismatch},
      {"switch_before_beamsteer", 0, 1, 97, 5, 0, DropReason::SwitchSettingMismatch},
  };
  // Bounds that every point breaks, and peaks that would be invalid: a failing
  // pair keeps its own reason regardless.
  PointBounds bounds;
  // A maximum of 0 rejects every positive range, so in the passing pair the plain channels get
  // RangeBoundsExceeded.
  bounds.range_max = 0.0f;
  const DspSettings settings = make_settings({}, bounds);
  for (const auto& c : cases) {
    Pair p = pair_at(96, 100, 4);
    p.up.laser_waveform = c.up_waveform;
    p.down.laser_waveform = c.down_waveform;
    p.down.ramp_count = c.down_ramp;
    p.down.switch_setting = c.down_switch;
    p.down.beamsteer = c.down_beamsteer;
    p.up.peaks[3] = peak(400, 1, 0, 1);  // zero power
    // Copying the down peak onto the up-ramp makes fu = fd on channel 5, which gives zero range.
    p.up.peaks[5] = p.down.peaks[5];     // zero range
    const auto points = generate(p.up, p.down, settings);
    for (size_t ch = 0; ch < 8; ++ch) {
      DropReason want = c.reason;
      if (want == DropReason::Valid) {
        want = ch == 3   ? DropReason::InvalidPeakZeroPower
               : ch == 5 ? DropReason::InvalidPointZeroRange
                         : DropReason::RangeBoundsExceeded;
      }
      EXPECT_EQ(points[ch].drop_reason, want) << c.name << " channel " << ch;
      // The values are computed all the same, from the up-ramp's header.
      expect_same_values(points[ch], reference_point(p, ch, settings), c.name);
    }
  }
}

// Scale factor k + 1 makes the row that was used visible in the output. For example, switch 255 on
// channel 7 gives (224 + 510) mod 256 = 222, which is row 111.
TEST(GeneratePoints, ElevationIndexAnglesAndRows) {
  DspConfig config;
  config.elevation_fov_deg = 22.5f;
  ReflectanceScale scale;
  for (int k = 0; k < 128; ++k) scale.factors[k] = static_cast<float>(k + 1);
  const DspSettings settings = make_settings(config, {}, std::nullopt, scale);
  const float fov = 22.5f * 0.017453292f;
  const auto unscaled = make_settings(config);

  struct Case {
    uint8_t switch_setting;
    size_t channel;
    uint8_t index;
  };
  const Case cases[] = {
      {0, 0, 0}, {15, 0, 30}, {0, 1, 32}, {3, 2, 70}, {15, 7, 254}, {16, 7, 0}, {17, 7, 2}, {255, 7, 222}, {128, 3, 96},
  };
  for (const auto& c : cases) {
    const Pair p = pair_at(4000, 0, c.switch_setting);
    const auto points = generate(p.up, p.down, settings);
    const auto plain = generate(p.up, p.down, unscaled);
    const PointSample& s = points[c.channel];
    EXPECT_EQ(s.elevation_index, c.index) << int(c.switch_setting) << "/" << c.channel;
    EXPECT_EQ(s.elevation, fov * 0.5f + static_cast<float>(c.index) * (fov / -254.0f));
    // Row k = index / 2 of the reflectance scale; the factor is the last
    // multiplication, so the scaled value is the unscaled one times the factor.
    const float factor = static_cast<float>(c.index / 2 + 1);
    // Exact equality holds only because the factor is the final multiplication.
    EXPECT_EQ(s.reflectance, plain[c.channel].reflectance * factor);
    EXPECT_EQ(s.snr, plain[c.channel].snr * factor);
  }

  // Index 0 is the top of the field of view and 254 the bottom.
  const Pair top = pair_at(0, 0, 0);
  EXPECT_EQ(generate(top.up, top.down, settings)[0].elevation, fov * 0.5f);
  const Pair bottom = pair_at(0, 0, 15);
  // fov/2 + 254·(fov/−254) is not exactly −fov/2 in float, hence NEAR.
  EXPECT_NEAR(generate(bottom.up, bottom.down, settings)[7].elevation, -fov * 0.5f, 1e-6f);
}

// Beamsteer is expected to be used without clamping: 32767 gives 65.534°. The ramp count is
// shifted, for example 65533 >> 5 = 2047.
TEST(GeneratePoints, AzimuthFromBeamsteerAndIndexFromRamp) {
  const DspSettings settings = make_settings();
  struct Case {
    uint16_t ramp;
    int16_t beamsteer;
    uint16_t azimuth_index;
    double azimuth_deg;
  };
  const Case cases[] = {
      {0, 0, 0, 0.0},       {31, 1, 0, 0.002},          {32, -1, 1, -0.002},
      {4095, 22500, 127, 45.0}, {65533, -22500, 2047, -45.0}, {1000, 32767, 31, 65.534},
  };
  for (const auto& c : cases) {
    const Pair p = pair_at(c.ramp, c.beamsteer);
    const auto points = generate(p.up, p.down, settings);
    for (const auto& s : points) {
      EXPECT_EQ(s.azimuth_index, c.azimuth_index) << c.ramp;
      EXPECT_EQ(s.azimuth, static_cast<float>(c.beamsteer) * 0.002f * 0.017453292f) << c.beamsteer;
      EXPECT_NEAR(s.azimuth, c.azimuth_deg * std::numbers::pi / 180.0, 1e-6) << c.beamsteer;
    }
  }
}

TEST(GeneratePoints, BoundsAtBelowAndAbove) {
  // Beamsteer 1500 gives 3°. Switch 2 puts channel 4 at l = 132.
  const Pair p = pair_at(96, 1500, 2);  // azimuth 3°
  const PointSample v = reference_point(p, 4, make_settings());

  enum Which { RangeMin, RangeMax, DopplerMin, DopplerMax, AzimuthMin, AzimuthMax, ElevationMin, ElevationMax };
  struct Case {
    Which which;
    float value;
    DropReason reason;
  };
  const Case cases[] = {
      {RangeMin, v.range, DropReason::RangeBoundsExceeded},
      {RangeMax, v.range, DropReason::RangeBoundsExceeded},
      {DopplerMin, v.radial_velocity, DropReason::DopplerBoundsExceeded},
      {DopplerMax, v.radial_velocity, DropReason::DopplerBoundsExceeded},
      {AzimuthMin, v.azimuth, DropReason::AzimuthBoundsExceeded},
      {AzimuthMax, v.azimuth, DropReason::AzimuthBoundsExceeded},
      {ElevationMin, v.elevation, DropReason::ElevationBoundsExceeded},
      {ElevationMax, v.elevation, DropReason::ElevationBoundsExceeded},
  };
  for (const auto& c : cases) {
    // The enum lists each min before its max, so even values are minimums.
    const bool is_min = c.which % 2 == 0;
    // The bound equal to the value, then just above it, then just below it.
    const float limits[] = {c.value, std::nextafter(c.value, INFINITY), std::nextafter(c.value, -INFINITY)};
    for (int i = 0; i < 3; ++i) {
      PointBounds b;
      // Indexed by Which, so this array must stay in the enum's order.
      std::optional<float>* fields[] = {&b.range_min,   &b.range_max,   &b.doppler_min,   &b.doppler_max,
                                        &b.azimuth_min, &b.azimuth_max, &b.elevation_min, &b.elevation_max};
      *fields[c.which] = limits[i];
      const auto points = generate(p.up, p.down, make_settings({}, b));
      // A minimum above the value, or a maximum below it, rejects the point.
      const bool rejected = (i == 1 && is_min) || (i == 2 && !is_min);
      EXPECT_EQ(points[4].drop_reason, rejected ? c.reason : DropReason::Valid)
          << "bound " << c.which << " limit " << i;
      expect_same_values(points[4], v, "bounds");
    }
  }

  // Every bound broken at once: the first in order names the reason.
  PointBounds all;
  all.range_max = 0.0f;
  all.doppler_max = -100.0f;
  all.azimuth_max = -1.0f;
  all.elevation_max = -1.0f;
  EXPECT_EQ(generate(p.up, p.down, make_settings({}, all))[4].drop_reason, DropReason::RangeBoundsExceeded);
  all.range_max.reset();
  EXPECT_EQ(generate(p.up, p.down, make_settings({}, all))[4].drop_reason, DropReason::DopplerBoundsExceeded);
  all.doppler_max.reset();
  EXPECT_EQ(generate(p.up, p.down, make_settings({}, all))[4].drop_reason, DropReason::AzimuthBoundsExceeded);
  all.azimuth_max.reset();
  EXPECT_EQ(generate(p.up, p.down, make_settings({}, all))[4].drop_reason, DropReason::ElevationBoundsExceeded);

  // An invalid point keeps its own reason.
  Pair bad = p;
  // A peak reason outranks any bound.
  bad.up.peaks[4] = peak(400, 1, 0, 1);
  EXPECT_EQ(generate(bad.up, bad.down, make_settings({}, all))[4].drop_reason, DropReason::InvalidPeakZeroPower);
}

TEST(GeneratePoints, VelocityCorrection) {
  // Switch 1 gives l = 32c + 2, which is row k = 16c + 1.
  const Pair p = pair_at(96, -4000, 1);  // azimuth −8°
  const auto plain = generate(p.up, p.down, make_settings());

  // Row k of the forward table adds k m/s, of the reverse table −3 m/s.
  VelocityCorrection tables;
  for (int k = 0; k < 128; ++k) {
    // With the default factor, c0 = 100k adds exactly k m/s, since the polynomial is divided by
    // 100.
    tables.forward[k] = {100.0f * k, 0.0f, 0.0f};
    tables.reverse[k] = {-300.0f, 0.0f, 0.0f};
  }
  DspSettings settings = make_settings({}, {}, tables);
  ASSERT_EQ(settings.direction, VelocityDirection::Forward);
  auto forward = generate(p.up, p.down, settings);
  settings.direction = VelocityDirection::Reverse;
  auto reverse = generate(p.up, p.down, settings);
  for (size_t c = 0; c < 8; ++c) {
    const float k = static_cast<float>((c * 32 + 2) / 2);
    EXPECT_EQ(forward[c].radial_velocity, plain[c].radial_velocity + k) << c;
    EXPECT_EQ(reverse[c].radial_velocity, plain[c].radial_velocity + -3.0f) << c;
    EXPECT_EQ(forward[c].range, plain[c].range);
  }

  // c0 = 100 and factor 1 add exactly 1 m/s; the quadratic terms follow the azimuth.
  VelocityCorrection unit;
  for (auto& row : unit.forward) row = {100.0f, 0.0f, 0.0f};
  for (auto& row : unit.reverse) row = {0.0f, 2.0f, 0.5f};
  settings = make_settings({}, {}, unit);
  EXPECT_EQ(generate(p.up, p.down, settings)[0].radial_velocity, plain[0].radial_velocity + 1.0f);
  settings.direction = VelocityDirection::Reverse;
  // Worked value: z ≈ −8, so 0.5·64 − 2·8 = 16, and 16/100 = 0.16 m/s.
  const float z = (-4000.0f * 0.002f * 0.017453292f) * 57.29578f;  // ≈ −8°
  const float reversed = generate(p.up, p.down, settings)[0].radial_velocity;
  EXPECT_EQ(reversed, plain[0].radial_velocity + ((0.5f * z + 2.0f) * z + 0.0f) / 100.0f);
  EXPECT_NEAR(reversed - plain[0].radial_velocity, (0.5 * 64 - 16) / 100.0, 1e-5);

  // The factor scales the correction; 0 switches it off; without tables nothing changes.
  DspConfig config;
  config.vel_corr_factor = 2.5f;
  EXPECT_EQ(generate(p.up, p.down, make_settings(config, {}, unit))[0].radial_velocity,
            plain[0].radial_velocity + 2.5f);
  config.vel_corr_factor = 0.0f;
  EXPECT_EQ(generate(p.up, p.down, make_settings(config, {}, unit))[0].radial_velocity, plain[0].radial_velocity);
  config.vel_corr_factor = 3.0f;
  const auto untouched = make_settings(config);
  ASSERT_EQ(untouched.direction, VelocityDirection::Disabled);
  EXPECT_EQ(generate(p.up, p.down, untouched)[0].radial_velocity, plain[0].radial_velocity);
}

TEST(GeneratePoints, CorrectionAloneWhenTheBeatsCancel) {
  // +62.5 MHz up and −62.5 MHz down: no Doppler shift, so the velocity is the
  // correction term alone and every bit of it shows.
  Pair p = pair_at(96, 3217, 9);
  // On IQ, fu + fd = 0. On real-only, |fu| − |fd| = 0. Either way the uncorrected velocity is 0.
  for (size_t c = 0; c < 8; ++c) {
    p.up.peaks[c] = peak(1024, 300, 900, 300);
    p.down.peaks[c] = peak(3072, 300, 900, 300);
  }
  ASSERT_EQ(generate(p.up, p.down, make_settings())[0].radial_velocity, 0.0f);

  VelocityCorrection tables;
  for (int k = 0; k < 128; ++k) {
    tables.forward[k] = {0.37f * k - 11.0f, 0.0913f, -0.00271f * k};
    tables.reverse[k] = {1.3f, -0.0517f * k, 0.0042f};
  }
  DspConfig config;
  config.vel_corr_factor = 0.83f;
  DspSettings settings = make_settings(config, {}, tables);
  // 3217 × 0.002 = 6.434°. Switch 9 gives row k = 16c + 9.
  const float z = (3217.0f * 0.002f * 0.017453292f) * 57.29578f;
  for (VelocityDirection direction : {VelocityDirection::Forward, VelocityDirection::Reverse}) {
    settings.direction = direction;
    const auto points = generate(p.up, p.down, settings);
    for (size_t c = 0; c < 8; ++c) {
      const size_t k = (c * 32 + 18) / 2;
      const auto& row = direction == VelocityDirection::Forward ? tables.forward[k] : tables.reverse[k];
      const float correction = (0.83f * ((row[2] * z + row[1]) * z + row[0])) / 100.0f;
      // Adding to +0 turns a −0 correction into +0, as adding it to a zero velocity does.
      EXPECT_EQ(bits(points[c].radial_velocity), bits(0.0f + correction)) << c;
      EXPECT_NEAR(points[c].radial_velocity,
                  0.83 * ((double(row[2]) * 6.434 + row[1]) * 6.434 + row[0]) / 100.0, 1e-5)
          << c;
    }
  }
}

TEST(GeneratePoints, VelocityIsCorrectedBeforeDopplerBounds) {
  const Pair p = pair_at();
  const float plain = generate(p.up, p.down, make_settings())[0].radial_velocity;
  VelocityCorrection unit;
  for (auto& row : unit.forward) row = {100.0f, 0.0f, 0.0f};
  PointBounds b;
  // Without tables the point lies below the minimum. The unit table adds 1 m/s, so the corrected
  // velocity passes, which shows the correction runs before the Doppler bound.
  b.doppler_min = plain + 0.5f;  // only the corrected velocity reaches it
  EXPECT_EQ(generate(p.up, p.down, make_settings({}, b))[0].drop_reason, DropReason::DopplerBoundsExceeded);
  EXPECT_EQ(generate(p.up, p.down, make_settings({}, b, unit))[0].drop_reason, DropReason::Valid);

  // A factor that is not a number counts as set: the velocity becomes NaN, and
  // a value that is not a number passes every bound.
  DspConfig config;
  config.vel_corr_factor = kNaN;
  b.doppler_max = plain + 1.0f;
  const auto points = generate(p.up, p.down, make_settings(config, b, unit));
  EXPECT_TRUE(std::isnan(points[0].radial_velocity));
  EXPECT_EQ(points[0].drop_reason, DropReason::Valid);
}

TEST(GeneratePoints, ReflectanceAndSnr) {
  // Switch 0 maps channel c to row 16c, so row 33 is never used and its factor 7 must have no
  // effect.
  Pair p = pair_at(96, 0, 0);
  p.up.peaks[2] = peak(500, 300, 900, 300, 768);     // amplitude ≈ 900, noise 1
  p.down.peaks[2] = peak(100, 700, 2100, 700, 1536);  // amplitude ≈ 2100, noise 2
  const auto plain = generate(p.up, p.down, make_settings());
  const PointSample& s = plain[2];
  // SNR is (900 + 2100) / (1 + 2) = 1000. Reflectance is range² times the mean amplitude, 1500.
  EXPECT_NEAR(s.snr, 3000.0f / 3.0f, 0.01f);
  EXPECT_NEAR(s.reflectance, s.range * s.range * 1500.0f, s.range * s.range * 1500.0f * 1e-5f);

  // Elevation index 64 is row 32. Doubling is exact; a factor of 1 changes nothing.
  ReflectanceScale scale = ReflectanceScale::unity();
  scale.factors[32] = 2.0f;
  scale.factors[33] = 7.0f;
  const auto scaled = generate(p.up, p.down, make_settings({}, {}, std::nullopt, scale));
  EXPECT_EQ(scaled[2].reflectance, 2.0f * s.reflectance);
  EXPECT_EQ(scaled[2].snr, 2.0f * s.snr);
  // These channels use rows 0, 16, 48 and 112, which all have unit factors.
  for (size_t c : {0u, 1u, 3u, 7u}) {
    EXPECT_EQ(scaled[c].reflectance, plain[c].reflectance) << c;
    EXPECT_EQ(scaled[c].snr, plain[c].snr) << c;
  }
  expect_same_values(scaled[2], reference_point(p, 2, make_settings({}, {}, std::nullopt, scale)), "scaled");
}

// The absolute value changes range but not reflectance, since reflectance uses range². The drop
// reason stays because the range check compares frequencies, not the range.
TEST(GeneratePoints, ForcePositiveRange) {
  Pair p = pair_at();
  p.up.peaks[0] = clean_peak(300);
  p.down.peaks[0] = clean_peak(400);  // IQ: negative range
  const auto signed_points = generate(p.up, p.down, make_settings());
  DspConfig config;
  config.force_positive_range = true;
  const auto positive = generate(p.up, p.down, make_settings(config));
  ASSERT_LT(signed_points[0].range, 0.0f);
  EXPECT_EQ(positive[0].range, -signed_points[0].range);
  EXPECT_EQ(positive[0].reflectance, signed_points[0].reflectance);
  // The range test compares frequencies, so the reason stays.
  EXPECT_EQ(positive[0].drop_reason, DropReason::InvalidPointNegativeRange);
}
