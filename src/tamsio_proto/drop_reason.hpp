// Why a point is invalid. The pipeline marks samples with a DropReason; a
// stored Point carries the DropCode it maps to (1 = valid). The mapping is
// many-to-one and applied once, when a pipeline sample becomes a Point.
#pragma once

#include <cstdint>

namespace tamsio {

enum class DropReason : uint8_t {
  Unknown = 0,
  Valid = 1,
  InvalidPeakZeroPower = 2,
  InvalidPeakZeroNme = 3,
  InvalidPeakLowFreqBin = 4,
  InvalidPeakHighFreqBin = 5,
  InvalidInterpolation = 6,
  TimestampMismatch = 7,
  RampCountMismatch = 8,
  SwitchSettingMismatch = 9,
  BeamsteerMismatch = 10,
  LaserWaveformMismatch = 11,
  InvalidPointZeroRange = 12,
  InvalidPointNegativeRange = 13,
  InvalidPeakSnrThreshold = 14,
  AzimuthBoundsExceeded = 15,
  ElevationBoundsExceeded = 16,
  RangeBoundsExceeded = 17,
  DopplerBoundsExceeded = 18,
  SpatialOutlierRejection = 19,
};

// Stored validity code of a Point: 0 to 21, 1 = valid. Codes 3, 5, 6, 7, 8, 10,
// 11, 15, 17, 18 and 19 are never produced here but pass through unchanged.
using DropCode = uint16_t;
inline constexpr DropCode kDropCodeValid = 1;
inline constexpr DropCode kDropCodeCount = 22;  // codes of 22 or more cannot be decoded
inline constexpr DropCode kDropCodeSpnRejection = 16;
inline constexpr DropCode kDropCodeTestBlanked = 21;

constexpr DropCode drop_code_of(DropReason reason) {
  constexpr DropCode table[] = {
      0,   // Unknown
      1,   // Valid
      2,   // InvalidPeakZeroPower
      4,   // InvalidPeakZeroNme
      2,   // InvalidPeakLowFreqBin
      2,   // InvalidPeakHighFreqBin
      9,   // InvalidInterpolation
      20,  // TimestampMismatch
      21,  // RampCountMismatch
      21,  // SwitchSettingMismatch
      21,  // BeamsteerMismatch
      2,   // LaserWaveformMismatch
      2,   // InvalidPointZeroRange
      2,   // InvalidPointNegativeRange
      14,  // InvalidPeakSnrThreshold
      12,  // AzimuthBoundsExceeded
      13,  // ElevationBoundsExceeded
      21,  // RangeBoundsExceeded
      21,  // DopplerBoundsExceeded
      16,  // SpatialOutlierRejection
  };
  return table[static_cast<uint8_t>(reason)];
}

}  // namespace tamsio
