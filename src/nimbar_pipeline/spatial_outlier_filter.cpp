#include "nimbar_pipeline/spatial_outlier_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {

// A difference that is not a number passes.
bool within(float a, float b, float threshold) { return !(std::fabs(a - b) > threshold); }

bool is_neighbour(const PointSample& p, const PointSample& q, float range_threshold, float doppler_threshold) {
  return q.drop_reason == DropReason::Valid &&
         std::abs(int{p.azimuth_index} - int{q.azimuth_index}) <= 1 &&
         std::abs(int{p.elevation_index} - int{q.elevation_index}) <= 4 &&
         within(p.range, q.range, range_threshold) &&
         within(p.radial_velocity, q.radial_velocity, doppler_threshold);
}

}  // namespace

SpatialOutlierFilter::SpatialOutlierFilter(const SpatialOutlierConfig& config)
    : range_threshold_(config.range_threshold),
      doppler_threshold_(config.doppler_threshold),
      min_neighbors_(config.min_neighbors) {
  TLOG_INFO(kSpatialOutlierFilterLogTarget, "SpatialOutlierFilter: range_thresh={:.2f}m, doppler_thresh={:.2f}m/s, min_neighbors={}",
            range_threshold_, doppler_threshold_, min_neighbors_);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
  if (moved_.moved_from()) return;
  TLOG_INFO(kSpatialOutlierFilterLogTarget, "SpatialOutlierFilter shutting down");
  const uint64_t tested = points_validated_ + points_rejected_;
  const double percent =
      tested == 0 ? 0.0 : static_cast<double>(points_rejected_) * 100.0 / static_cast<double>(tested);
  TLOG_INFO(kSpatialOutlierFilterLogTarget, "  Points validated: {}, rejected: {} ({:.2f}%)", points_validated_, points_rejected_,
            percent);
  if (dropped_blocks_ > 0) {
    TLOG_WARN(kSpatialOutlierFilterLogTarget, "  Dropped blocks (from upstream): {}", dropped_blocks_);
  } else {
    TLOG_INFO(kSpatialOutlierFilterLogTarget, "  No dropped blocks from upstream");
  }
}

PipelineItems SpatialOutlierFilter::process(const PipelineItem& item) {
  PipelineItems out;
  if (const auto* pair = std::get_if<PeakPair>(&item)) {
    step(pair, out);
  } else if (const auto* gap = std::get_if<DroppedRamps>(&item)) {
    const uint64_t steps = std::max<uint64_t>(gap->count, kWindow);
    // Once the window holds no pair, further empty steps only count.
    uint64_t done = 0;
    while (done < steps && any_pair_from(0)) {
      step(nullptr, out);
      ++done;
    }
    dropped_blocks_ += steps;
    if (done < steps) {
      for (Slot& s : slots_) s.occupied = false;
      head_ = (head_ + (steps - done)) % kWindow;
    }
  } else {
    for (size_t i = 0; i < kWindow - kMiddle - 1 && any_pair_from(kMiddle); ++i) step(nullptr, out);
    for (Slot& s : slots_) s.occupied = false;
    out.push_back(item);
  }
  return out;
}

bool SpatialOutlierFilter::any_pair_from(size_t position) const {
  for (size_t p = position; p < kWindow; ++p) {
    if (at(p).occupied) return true;
  }
  return false;
}

void SpatialOutlierFilter::step(const PeakPair* incoming, PipelineItems& out) {
  Slot& oldest = slots_[head_];
  oldest.occupied = incoming != nullptr;
  if (incoming) oldest.pair = *incoming;
  head_ = (head_ + 1) % kWindow;
  const Slot& middle = at(kMiddle);
  if (middle.occupied) out.push_back(tested(middle.pair));
}

PeakPair SpatialOutlierFilter::tested(const PeakPair& pair) {
  PeakPair result = pair;
  for (PointSample& p : result.samples) {
    if (p.drop_reason != DropReason::Valid) continue;
    unsigned neighbours = 0;
    bool validated = min_neighbors_ == 0;
    for (size_t k = 0; k < kNeighbourPositions.size() && !validated; ++k) {
      const Slot& s = at(kNeighbourPositions[k]);
      if (!s.occupied) continue;
      for (const PointSample& q : s.pair.samples) {
        if (!is_neighbour(p, q, range_threshold_, doppler_threshold_)) continue;
        if (neighbours < 255) ++neighbours;
        if (neighbours >= min_neighbors_) {
          validated = true;
          break;
        }
      }
    }
    if (validated) {
      ++points_validated_;
    } else {
      p.drop_reason = DropReason::SpatialOutlierRejection;
      ++points_rejected_;
    }
  }
  return result;
}

}  // namespace tamsio::nimbar
