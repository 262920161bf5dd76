// Reflectance correction: one gain factor per elevation row (index =
// elevation index / 2), multiplied into the reflectance and the SNR of every
// point. Loaded once from a text file of exactly 128 numbers.
#pragma once

#include <array>
#include <string>

#include "common/error.hpp"
#include "nimbar_dsp/velocity_correction.hpp"

namespace tamsio::nimbar {

struct ReflectanceScale {
  std::array<float, kCorrectionRows> factors;

  // Every factor 1.0: reflectance and SNR unchanged.
  static ReflectanceScale unity() {
    ReflectanceScale s;
    s.factors.fill(1.0f);
    return s;
  }
  bool operator==(const ReflectanceScale&) const = default;
};

// Reads the scale file at `path` (opened for reading only): 128 numbers in file
// order, one per line or several per line separated by commas (empty fields
// skipped); blank lines and lines starting with "#" are skipped. The count is
// checked after the whole file has been read. A path holding a NUL byte and a
// file over kMaxCorrectionFileSize are refused before parsing.
Result<ReflectanceScale> load_reflectance_scale(const std::string& path);

}  // namespace tamsio::nimbar
