// The elevation interpolator: elevation rows that deliver no usable data are
// rebuilt from the rows directly above and below them, taken from the ramp
// pair before and the ramp pair after. Each pair is held until the next one
// arrives, so a pair leaves two pairs after it came in; any other item flushes
// the held pairs ahead of itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "nimbar_pipeline/pipeline_item.hpp"

namespace tamsio::nimbar {

// The `elevation_interp` configuration section: the elevation rows to rebuild
// and how close the rows around one must agree for it to be rebuilt.
struct ElevationInterpConfig {
  float range_threshold = 5.0f;     // metres
  float doppler_threshold = 0.25f;  // m/s
  std::vector<uint8_t> missing_elevations;  // empty = interpolation off
  bool operator==(const ElevationInterpConfig&) const = default;
};

// Checks configured missing elevation indices in list order: each must be even
// and neither 0 nor 254. The error names the first bad one.
Result<void> validate_missing_elevations(const std::vector<uint8_t>& missing_elevations);

class ElevationInterpolator {
 public:
  // Validates `config.missing_elevations` and logs the thresholds.
  static Result<ElevationInterpolator> create(const ElevationInterpConfig& config);

  // The items to hand on for `item`, in order.
  PipelineItems process(const PipelineItem& item);

  // Whether the row of `channel` at `switch_setting` is one to rebuild.
  bool is_missing(size_t channel, uint8_t switch_setting) const {
    return missing_[channel * 16 + (switch_setting & 0x0F)];
  }

 private:
  explicit ElevationInterpolator(const ElevationInterpConfig& config);
  void fill(PeakPair& current, const std::optional<PeakPair>& before, const std::optional<PeakPair>& after) const;

  // (channel, switch setting) rows to rebuild, indexed channel × 16 + switch setting.
  std::array<bool, 128> missing_{};
  float range_threshold_;
  float doppler_threshold_;
  std::optional<PeakPair> previous_;
  std::optional<PeakPair> current_;
};

}  // namespace tamsio::nimbar
