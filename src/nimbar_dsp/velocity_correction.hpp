// Velocity correction: for each of the 128 elevation rows and each sweep
// direction of the scan mirror, a quadratic in azimuth (degrees) whose value,
// divided by 100 and scaled by `vel_corr_factor`, is added to the radial
// velocity. Loaded once from a CSV file of 128 rows of six coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace tamsio::nimbar {

inline constexpr size_t kCorrectionRows = 128;

// The largest correction file either loader reads (they hold a few KB); a
// longer one fails with "file is larger than 1048576 bytes".
inline constexpr size_t kMaxCorrectionFileSize = size_t{1} << 20;

// Which table point generation applies. Disabled, for good, when no
// velocity-correction file was loaded; the frame bridge switches Forward and
// Reverse at every frame boundary and resynchronises them with the heartbeat.
enum class VelocityDirection : uint8_t { Forward = 0, Reverse = 1, Disabled = 2 };

// Row k holds c0, c1, c2 of elevation row k (elevation index / 2).
using VelocityTable = std::array<std::array<float, 3>, kCorrectionRows>;

struct VelocityCorrection {
  VelocityTable forward{};
  VelocityTable reverse{};
  bool operator==(const VelocityCorrection&) const = default;
};

// Reads the coefficients file at `path` (opened for reading only): exactly 128
// data rows of six comma-separated numbers, the forward c0, c1, c2 then the
// reverse c0, c1, c2; blank lines and lines starting with "#" are skipped. The
// first bad line ends the load with an error that names it. A path holding a
// NUL byte and a file over kMaxCorrectionFileSize are refused before parsing.
Result<VelocityCorrection> load_velocity_correction(const std::string& path);

}  // namespace tamsio::nimbar
