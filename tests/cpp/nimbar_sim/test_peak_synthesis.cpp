#include <gtest/gtest.h>

#include <cmath>

#include "nimbar_sim/peak_synthesis.hpp"
#include "peak_decoder.hpp"

using namespace tamsio::nimbar_sim;

namespace {

// Float rounding of the interpolated bin (half an ulp near 4096 is 1.2e-4 bin,
// 7.5 Hz), of the frequencies (8 Hz near 125 MHz) and of the powers' integer
// rounding stay far below these.
constexpr float kRangeTolerance = 1e-3f;     // m
constexpr float kVelocityTolerance = 1e-3f;  // m/s
constexpr double kSnrTolerance = 5e-3;       // relative; the line height rides on integer powers

}  // namespace

TEST(PeakSynthesis, PairsGiveBackRangeAndVelocity) {
  struct Case {
    double range, velocity, snr;
    bool iq;
    float bandwidth;
  };
  const Case cases[] = {
      {10.0, 0.0, 200, true, 2e9f},     {0.5, 0.0, 200, true, 2e9f},    {1.234567, 3.5, 50, true, 2e9f},
      {75.0, -12.0, 1000, true, 2e9f},  {140.0, 4.0, 10, true, 2e9f},   {30.0, 25.0, 200, true, 2e9f},
      {2.0, 30.0, 200, true, 2e9f},     // short range, fast: both beats positive
      {20.0, -40.0, 200, true, 2e9f},   // both beats negative
      {100.0, 0.3, 1e5, true, 5e8f},    {5.0, 0.0, 200, true, 1e10f},   {12.0, 1.5, 200, false, 2e9f},
      {60.0, 20.0, 300, false, 2e9f},   {33.3, 0.001, 20, true, 2e9f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.range << " velocity " << c.velocity << " iq " << c.iq
                                    << " bandwidth " << c.bandwidth);
    const auto pair = synthesize_pair(c.range, c.velocity, c.snr, c.iq, c.bandwidth, PeakSettings{});
    ASSERT_TRUE(pair.has_value());
    const auto p = sim_test::point(pair->up, pair->down, c.iq, c.bandwidth);
    ASSERT_TRUE(p.valid);
    EXPECT_NEAR(p.range, c.range, kRangeTolerance);
    EXPECT_NEAR(p.velocity, c.velocity, kVelocityTolerance);
    EXPECT_NEAR(p.snr / c.snr, 1.0, kSnrTolerance);
    EXPECT_GE(pair->up.bin, 2);
    EXPECT_GE(pair->down.bin, 2);
  }
}

TEST(PeakSynthesis, OffsetsAtEveryFractionOfABinSurviveTheInterpolation) {
  // Sweep h over one bin at both halves of the spectrum, including the
  // offsets next to ±0.5 where the powers' rounding matters most.
  for (double base : {100.0, 3000.0}) {
    for (int i = 0; i <= 1000; ++i) {
      const double h = base + i / 1000.0;
      const auto e = make_peak(h, 200, PeakSettings{});
      const auto peak = sim_test::convert(e);
      ASSERT_TRUE(peak.valid) << h;
      const double expected = h < 2048 ? h * kBinHz : h * kBinHz - kSampleRateHz;
      // Half-bin offsets move in by up to 0.01 bin; elsewhere only rounding.
      const double tolerance = std::abs(h - std::floor(h) - 0.5) < 0.011 ? 0.011 * kBinHz : 40.0;
      EXPECT_NEAR(peak.frequency, expected, tolerance) << h;
    }
  }
}

TEST(PeakSynthesis, HighSnrLowersTheNoiseEstimateInsteadOfOverflowingThePowers) {
  const auto e = make_peak(500.25, 5e8, PeakSettings{});
  EXPECT_LT(e.nme, PeakSettings{}.nme);
  const auto peak = sim_test::convert(e);
  ASSERT_TRUE(peak.valid);
  EXPECT_NEAR(peak.amplitude / (e.nme / 768.0f), 5e8, 5e8 * 1e-3);
}

TEST(PeakSynthesis, ReturnsTheHostCannotReadBackAreRefused) {
  // Beyond the unambiguous range, too close to tell from bin 0, a real-only
  // channel with more Doppler than range, and nonsense.
  EXPECT_FALSE(synthesize_pair(160.0, 0.0, 200, true, 2e9f, {}));
  EXPECT_FALSE(synthesize_pair(0.05, 0.0, 200, true, 2e9f, {}));
  EXPECT_FALSE(synthesize_pair(5.0, 10.0, 200, false, 2e9f, {}));
  EXPECT_FALSE(synthesize_pair(0.0, 0.0, 200, true, 2e9f, {}));
  EXPECT_FALSE(synthesize_pair(std::nan(""), 0.0, 200, true, 2e9f, {}));
  EXPECT_FALSE(frequency_to_bin(125e6));
  EXPECT_FALSE(frequency_to_bin(-1000.0));
  EXPECT_TRUE(frequency_to_bin(-125e6 + 2 * kBinHz));
}

TEST(PeakSynthesis, NoReturnIsAZeroPowerPeakWithItsNoiseEstimate) {
  const auto e = no_peak(PeakSettings{1234});
  EXPECT_EQ(e.power, 0u);
  EXPECT_EQ(e.power_left, 0u);
  EXPECT_EQ(e.power_right, 0u);
  EXPECT_EQ(e.nme, 1234);
  EXPECT_FALSE(sim_test::convert(e).valid);
}
