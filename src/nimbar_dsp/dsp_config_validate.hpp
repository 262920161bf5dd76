// Checks on the point-generation settings of the `dsp` section, run when a
// configuration is validated and again when point generation is built.
#pragma once

#include "common/error.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::dsp {

// Fails when the bandwidth lies outside [5e8, 1e10] Hz (not-a-number included)
// or the elevation field of view outside (0, 180) degrees. A probability of
// false alarm outside [1e-6, 1e-3] is only warned about; it is used unchanged.
Result<void> validate_dsp_config(const nimbar::DspConfig& config);

}  // namespace tamsio::dsp
