/*
 * Validates the dsp section for point generation in the nimbar namespace. An out-of-range
 * bandwidth or elevation field of view returns an error naming the value, while an unusual
 * probability of false alarm is logged and accepted.
 */
#include "nimbar_dsp/dsp_validation.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/float_text.hpp"

namespace tamsio::nimbar {

namespace {
constexpr const char* kTarget = "nimbar_dsp::dsp_config";
}

Result<void> validate_dsp_config(const DspConfig& config) {
  const float bw = config.bandwidth_hz;
  if (!(bw >= 500000000.0f && bw <= 10000000000.0f)) {
    return Error(fmt::format("Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]", float_plain(bw)));
  }
  const float fov = config.elevation_fov_deg;
  if (fov <= 0.0f || fov >= 180.0f) {
    return Error(fmt::format("Invalid elevation_fov_deg {}. Must be in range (0, 180)", float_plain(fov)));
  }
  if (config.pfa && (*config.pfa < 1e-6f || *config.pfa > 1e-3f)) {
    TLOG_WARN(kTarget, "Probability of False Alarm {} is outside typical range [1e-6, 1e-3]",
              float_plain(*config.pfa));
  }
  return {};
}

}  // namespace tamsio::nimbar
