/*
 * Checks the dsp section in the dsp namespace. A bandwidth or elevation field of view out of range
 * returns an error that names the value in plain decimal. An out-of-range probability of false
 * alarm only logs a warning under this file's own log target.
 */
#include "nimbar_dsp/dsp_config_validate.hpp"

#include <fmt/format.h>

#include "common/float_text.hpp"
#include "common/log.hpp"

namespace tamsio::dsp {

namespace {
constexpr const char* kTarget = "nimbar_dsp::dsp_config";
}

Result<void> validate_dsp_config(const nimbar::DspConfig& config) {
  const float bandwidth = config.bandwidth_hz;
  if (!(bandwidth >= 5e8f && bandwidth <= 1e10f)) {
    return Error(fmt::format("Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]",
                             float_plain(bandwidth)));
  }
  const float fov = config.elevation_fov_deg;
  if (fov <= 0.0f || fov >= 180.0f) {
    return Error(fmt::format("Invalid elevation_fov_deg {}. Must be in range (0, 180)",
                             float_plain(fov)));
  }
  if (config.pfa && (*config.pfa < 1e-6f || *config.pfa > 1e-3f)) {
    TLOG_WARN(kTarget, "Probability of False Alarm {} is outside typical range [1e-6, 1e-3]",
              float_plain(*config.pfa));
  }
  return {};
}

}  // namespace tamsio::dsp
