/*
 * Checks the two float-to-text forms on the same values. float_plain writes finite values as
 * digits without an exponent. float_record adds ".0" to whole numbers and switches to an exponent
 * below 1e-4 in magnitude and from 1e16 up. Both write the shortest digits that give back the
 * float, as 0.33333334 for 1/3 shows, keep the sign of -0.0, and write NaN, inf and -inf the same
 * way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/float_text.hpp"

namespace {

// One value with its expected float_plain and float_record texts.
struct FloatCase {
  float value;
  const char* plain;
  const char* record;
};

TEST(FloatText, ShortestDigitsInBothShapes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const FloatCase cases[] = {
      {2000000000.0f, "2000000000", "2000000000.0"},
      {22.5f, "22.5", "22.5"},
      {1.0f, "1", "1.0"},
      {0.25f, "0.25", "0.25"},
      {0.1f, "0.1", "0.1"},
      {1.0f / 3.0f, "0.33333334", "0.33333334"},
      {1e-4f, "0.0001", "0.0001"},  // the smallest magnitude without an exponent
      {-1e-4f, "-0.0001", "-0.0001"},
      {1e-5f, "0.00001", "1e-5"},
      {-3.5e-7f, "-0.00000035", "-3.5e-7"},
      {1e-7f, "0.0000001", "1e-7"},
      {9999999e9f, "9999999000000000", "9999999000000000.0"},
      {1e16f, "10000000000000000", "1e16"},  // the first magnitude with an exponent
      {1.2345678e20f, "123456780000000000000", "1.2345678e20"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000", "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001",
       "1e-45"},
      {16777216.0f, "16777216", "16777216.0"},
      {0.0f, "0", "0.0"},
      {-0.0f, "-0", "-0.0"},
      {nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    // Each failure prints the other form's expected text, which makes the failing row easy to find
    // in the table.
    EXPECT_EQ(tamsio::float_plain(c.value), c.plain) << c.record;
    EXPECT_EQ(tamsio::float_record(c.value), c.record) << c.plain;
  }
}

}  // namespace
