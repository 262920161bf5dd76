/*
 * Tests the DSP configuration checks and how DspSettings is built from a DspConfig.
 * validate_dsp_config is expected to reject a bandwidth outside [0.5 GHz, 10 GHz] before it looks
 * at the elevation field of view, and to only log a warning for an unusual false-alarm
 * probability. DspSettings::create runs that validation first and returns its error unchanged. On
 * success it derives the SNR threshold from pfa, turns the field of view into radians, and copies
 * the bounds, velocity tables and reflectance scale. bounds_in_radians converts only the angle
 * bounds. A log::Capture gathers log records while it lives, so each case opens its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_dsp/dsp_config.hpp"
#include "support/float_values.hpp"

using tamsio::kDspConfigLogTarget;

using tamsio::log::Level;
using tamsio::nimbar::BoundsConfig;
using tamsio::nimbar::bounds_in_radians;
using tamsio::nimbar::DspConfig;
using tamsio::nimbar::DspSettings;
using tamsio::nimbar::PointBounds;
using tamsio::nimbar::ReflectanceScale;
using tamsio::nimbar::validate_dsp_config;
using tamsio::nimbar::VelocityCorrection;
using tamsio::nimbar::VelocityDirection;

namespace {
using tamsio::test::kNaN;

// Starts from a default DspConfig and changes only the two fields under test, so a failure can
// only come from them.
DspConfig with_bandwidth_and_fov(float bandwidth_hz, float fov_deg) {
  DspConfig c;
  c.bandwidth_hz = bandwidth_hz;
  c.elevation_fov_deg = fov_deg;
  return c;
}

}  // namespace

// Both bandwidth ends are inclusive, and the value one float below 5e8 fails. The field of view
// must lie strictly between 0 and 180. A NaN bandwidth is rejected while a NaN field of view is
// accepted, so the two checks treat NaN differently.
TEST(DspConfigValidation, BandwidthAndFieldOfViewLimits) {
  struct Case {
    float bandwidth_hz;
    float fov_deg;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {2e9f, 22.5f, nullptr},
      {5e8f, 22.5f, nullptr},
      {1e10f, 22.5f, nullptr},
      {std::nextafter(5e8f, 0.0f), 22.5f, "Invalid bandwidth 499999970 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {1.1e10f, 22.5f, "Invalid bandwidth 11000000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {kNaN, 22.5f, "Invalid bandwidth NaN Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {-INFINITY, 22.5f, "Invalid bandwidth -inf Hz. Must be in range [0.5 GHz, 10 GHz]"},
      // The bandwidth is checked first.
      {0.0f, 0.0f, "Invalid bandwidth 0 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {2e9f, 0.0f, "Invalid elevation_fov_deg 0. Must be in range (0, 180)"},
      {2e9f, -22.5f, "Invalid elevation_fov_deg -22.5. Must be in range (0, 180)"},
      {2e9f, 180.0f, "Invalid elevation_fov_deg 180. Must be in range (0, 180)"},
      {2e9f, 0.001f, nullptr},
      {2e9f, 179.99f, nullptr},
      {2e9f, kNaN, nullptr},  // not a number passes the field-of-view test
  };
  // gtest evaluates the streamed message only when the assertion fails, so result.error() is read
  // only on a failed result.
  for (const auto& c : cases) {
    auto result = validate_dsp_config(with_bandwidth_and_fov(c.bandwidth_hz, c.fov_deg));
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.bandwidth_hz << " / " << c.fov_deg << ": " << result.error().message();
    } else {
      // ASSERT_FALSE returns from the test on a wrong success, so error() is never read from a
      // success value.
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// A pfa outside [1e-6, 1e-3] must still validate but log exactly one Warn record on the DSP config
// target. Both ends are inclusive, and one float above 1e-3 already warns.
TEST(DspConfigValidation, UnusualFalseAlarmProbabilityOnlyWarns) {
  struct Case {
    float pfa;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {1e-6f, nullptr},
      {1e-3f, nullptr},
      {1e-4f, nullptr},
      {1e-7f, "Probability of False Alarm 0.0000001 is outside typical range [1e-6, 1e-3]"},
      {0.01f, "Probability of False Alarm 0.01 is outside typical range [1e-6, 1e-3]"},
      {std::nextafter(1e-3f, 1.0f), "Probability of False Alarm 0.0010000002 is outside typical range [1e-6, 1e-3]"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps records from one pfa out of the next case's count.
    tamsio::log::Capture capture;
    DspConfig config;
    config.pfa = c.pfa;
    EXPECT_TRUE(validate_dsp_config(config));
    if (c.warning == nullptr) {
      EXPECT_TRUE(capture.records().empty()) << c.pfa;
    } else {
      EXPECT_EQ(capture.records().size(), 1u);
      EXPECT_TRUE(capture.contains(Level::Warn, kDspConfigLogTarget, c.warning)) << c.warning;
    }
  }
}

TEST(DspSettings, SnrThresholdFromFalseAlarmProbability) {
  for (float pfa : {1e-4f, 1e-6f, 1e-3f, 0.5f}) {
    tamsio::log::Capture capture;
    DspConfig config;
    config.pfa = pfa;
    auto settings = DspSettings::create(config, PointBounds{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(settings) << settings.error().message();
    ASSERT_TRUE(settings->snr_threshold.has_value());
    // All in 32 bits, with the exponent rounded to a float first.
    const float exponent = -1.0f / 768.0f;
    const float expected = 768.0f * (powf(pfa, exponent) - 1.0f);
    EXPECT_EQ(*settings->snr_threshold, expected) << pfa;
    // and close to the exact value.
    EXPECT_NEAR(*settings->snr_threshold, 768.0 * (std::pow(double(pfa), -1.0 / 768.0) - 1.0), 1e-4) << pfa;
  }

  // Worked value: ln(1e-4) = −9.2103, divided by −768 gives 0.011993, and e^0.011993 − 1 =
  // 0.012065. Multiplied by 768 that is ≈ 9.2656. Creating the settings also logs the pfa at Info
  // level.
  tamsio::log::Capture capture;
  DspConfig config;
  config.pfa = 1e-4f;
  ASSERT_TRUE(DspSettings::create(config, PointBounds{}, std::nullopt, std::nullopt));
  EXPECT_TRUE(capture.contains(Level::Info, kDspConfigLogTarget, "Using Probability of False Alarm: 0.0001"));
  EXPECT_NEAR(*DspSettings::create(config, {}, std::nullopt, std::nullopt)->snr_threshold, 9.2656, 1e-3);
}

// A default config has no pfa, so there is no threshold, and validation and creation must log
// nothing at all.
TEST(DspSettings, WithoutFalseAlarmProbabilityThereIsNoThresholdAndNoLine) {
  tamsio::log::Capture capture;
  auto settings = DspSettings::create(DspConfig{}, PointBounds{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->snr_threshold.has_value());
  EXPECT_TRUE(capture.records().empty());
}

// Expects the field of view as the float product of degrees and 0.017453292f (π/180). Bounds must
// be stored as given, with no second conversion. Passing velocity tables must select Forward, and
// omitting them gives Disabled. A missing scale becomes ReflectanceScale::unity().
TEST(DspSettings, CopiesConfigurationAndCorrections) {
  DspConfig config;
  config.iq_mask = {true, false, true, true, false, true, true, false};
  config.vel_corr_factor = 0.75f;
  config.bandwidth_hz = 1e9f;
  config.elevation_fov_deg = 30.0f;
  config.force_positive_range = true;
  PointBounds bounds;
  bounds.range_min = 1.0f;
  bounds.elevation_max = 0.1f;
  VelocityCorrection velocity;
  velocity.forward[3] = {1.0f, 2.0f, 3.0f};
  velocity.reverse[127] = {-1.0f, -2.0f, -3.0f};
  ReflectanceScale scale = ReflectanceScale::unity();
  scale.factors[5] = 2.5f;

  auto with = DspSettings::create(config, bounds, velocity, scale);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->iq_mask, config.iq_mask);
  EXPECT_EQ(with->vel_corr_factor, 0.75f);
  EXPECT_EQ(with->bandwidth_hz, 1e9f);
  EXPECT_EQ(with->elevation_fov, 30.0f * 0.017453292f);
  EXPECT_TRUE(with->force_positive_range);
  EXPECT_EQ(with->bounds, bounds);
  EXPECT_EQ(with->velocity_tables, velocity);
  EXPECT_EQ(with->direction, VelocityDirection::Forward);
  EXPECT_EQ(with->reflectance_scale, scale);

  auto without = DspSettings::create(config, bounds, std::nullopt, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->direction, VelocityDirection::Disabled);
  EXPECT_EQ(without->reflectance_scale, ReflectanceScale::unity());
}

// A 200° field of view fails validation, and create must hand back that exact error message.
TEST(DspSettings, CreationFailsWithTheValidationError) {
  auto settings = DspSettings::create(with_bandwidth_and_fov(2e9f, 200.0f), PointBounds{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "Invalid elevation_fov_deg 200. Must be in range (0, 180)");
}

// Only azimuth and elevation bounds are multiplied by π/180. Range and Doppler are copied as they
// are, and any optional left unset stays unset.
TEST(DspSettings, OnlyAngleBoundsTurnIntoRadians) {
  BoundsConfig config;
  config.range_min = 0.5f;
  config.range_max = 200.0f;
  config.doppler_min = -30.0f;
  config.azimuth_deg_min = -45.0f;
  config.azimuth_deg_max = 45.0f;
  config.elevation_deg_max = 11.25f;
  const PointBounds b = bounds_in_radians(config);
  EXPECT_EQ(b.range_min, 0.5f);
  EXPECT_EQ(b.range_max, 200.0f);
  EXPECT_EQ(b.doppler_min, -30.0f);
  EXPECT_FALSE(b.doppler_max.has_value());
  EXPECT_EQ(b.azimuth_min, -45.0f * 0.017453292f);
  EXPECT_EQ(b.azimuth_max, 45.0f * 0.017453292f);
  EXPECT_FALSE(b.elevation_min.has_value());
  EXPECT_EQ(b.elevation_max, 11.25f * 0.017453292f);
}
