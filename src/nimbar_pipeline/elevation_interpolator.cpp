/*
 * Rebuilds configured (channel, switch setting) rows of each PeakPair from the neighbouring rows
 * in the pairs two ramps before and after it. process holds two pairs. Each new arrival completes
 * the fill of the pair before it, and that pair is emitted one arrival later. Any other item fills
 * the held pair with no successor, then flushes both pairs ahead of itself.
 */
#include "nimbar_pipeline/elevation_interpolator.hpp"

#include <cmath>
#include <cstdlib>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {

// Strict: a difference that is not a number fails.
bool closer_than(float a, float b, float threshold) { return std::fabs(a - b) < threshold; }

}  // namespace

Result<void> validate_missing_elevations(const std::vector<uint8_t>& missing_elevations) {
  for (const uint8_t e : missing_elevations) {
    if (e % 2 != 0) return Error(fmt::format("Elevation index {} must be even", e));
    if (e == 0) return Error("Cannot interpolate elevation index 0 (boundary)");
    if (e == 254) return Error("Cannot interpolate elevation index 254 (boundary)");
  }
  return {};
}

Result<ElevationInterpolator> ElevationInterpolator::create(const ElevationInterpConfig& config) {
  auto valid = validate_missing_elevations(config.missing_elevations);
  if (!valid) return std::move(valid).error();
  return ElevationInterpolator(config);
}

ElevationInterpolator::ElevationInterpolator(const ElevationInterpConfig& config)
    : range_threshold_(config.range_threshold), doppler_threshold_(config.doppler_threshold) {
  // Elevation index e maps to channel e >> 5 and switch setting (e / 2) % 16, the layout that
  // is_missing reads. For example, e = 70 gives channel 2, setting 3, slot 35.
  for (const uint8_t e : config.missing_elevations) missing_[(e >> 5) * 16 + (e / 2) % 16] = true;
  TLOG_INFO(kElevationInterpolatorLogTarget, "ElevationInterpolator: range_threshold={:.3f}m, doppler_threshold={:.3f}m/s",
            range_threshold_, doppler_threshold_);
}

PipelineItems ElevationInterpolator::process(const PipelineItem& item) {
  PipelineItems out;
  if (const auto* next = std::get_if<PeakPair>(&item)) {
    if (current_) fill(*current_, previous_, *next);
    if (previous_) out.push_back(*previous_);
    previous_ = current_;
    current_ = *next;
    return out;
  }
  // With no successor, every missing row of the held pair is dropped. The reset keeps
  // interpolation from spanning the item.
  if (current_) fill(*current_, previous_, std::nullopt);
  if (previous_) out.push_back(*previous_);
  if (current_) out.push_back(*current_);
  out.push_back(item);
  previous_.reset();
  current_.reset();
  return out;
}

void ElevationInterpolator::fill(PeakPair& c, const std::optional<PeakPair>& before,
                                 const std::optional<PeakPair>& after) const {
  // The switch setting comes from channel 0's sample and is used for all eight channels.
  const uint8_t s = static_cast<uint8_t>((c.samples[0].elevation_index / 2) % 16);
  const uint16_t r = c.ramp_count;

  // Neighbours must be exactly two ramps apart, with 16-bit wrap (65535 + 2 = 1). Otherwise every
  // missing row stays dropped.
  if (!after || after->ramp_count != static_cast<uint16_t>(r + 2)) {
    for (size_t i = 0; i < kChannels; ++i) {
      if (is_missing(i, s)) c.samples[i].drop_reason = DropReason::InvalidInterpolation;
    }
    return;
  }

  const bool d = c.mirror_dir == 1;
  for (size_t i = 0; i < kChannels; ++i) {
    if (!is_missing(i, s)) continue;
    PointSample& target = c.samples[i];
    target.drop_reason = DropReason::InvalidInterpolation;
    if (!before || r != static_cast<uint16_t>(before->ramp_count + 2)) continue;

    const size_t below = i == 0 ? 0 : i - 1;
    const size_t above = i == kChannels - 1 ? kChannels - 1 : i + 1;
    size_t from_before = i;
    size_t from_after = i;
    // At setting 15 or 0, the neighbouring row lies in the channel above or below. The mirror
    // direction decides which of the two pairs supplies it.
    if (s == 15) {
      from_before = d ? i : above;
      from_after = d ? above : i;
    } else if (s == 0) {
      from_before = d ? below : i;
      from_after = d ? i : below;
    }
    const PointSample& p = before->samples[from_before];
    const PointSample& n = after->samples[from_after];

    if (p.drop_reason != DropReason::Valid || n.drop_reason != DropReason::Valid) continue;
    if (std::abs(int{target.elevation_index} - int{p.elevation_index}) != 2 ||
        std::abs(int{target.elevation_index} - int{n.elevation_index}) != 2) {
      continue;
    }
    // Both differences must be strictly under their thresholds. For example, ranges 100 and 103
    // with a 5 m threshold give 101.5. The target's angles and indices are kept.
    if (closer_than(p.range, n.range, range_threshold_) &&
        closer_than(p.radial_velocity, n.radial_velocity, doppler_threshold_)) {
      target.range = (p.range + n.range) * 0.5f;
      target.radial_velocity = (p.radial_velocity + n.radial_velocity) * 0.5f;
      target.reflectance = (p.reflectance + n.reflectance) * 0.5f;
      target.snr = (p.snr + n.snr) * 0.5f;
      target.drop_reason = DropReason::Valid;
    }
  }
}

}  // namespace tamsio::nimbar
