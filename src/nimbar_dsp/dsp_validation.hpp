// Checks of the `dsp` configuration section that point generation relies on.
#pragma once

#include "common/error.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar {

// Fails when the bandwidth lies outside [0.5 GHz, 10 GHz] or the elevation
// field of view outside (0, 180) degrees. A `pfa` outside [1e-6, 1e-3] is only
// warned about and used unchanged.
Result<void> validate_dsp_config(const DspConfig& config);

}  // namespace tamsio::nimbar
