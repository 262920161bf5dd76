/*
 * Holds incoming ramp pairs in a ring of kWindow slots whose position 0 is at head_, and tests
 * each pair when it reaches position kMiddle. A PeakPair shifts the window by one, a DroppedRamps
 * gap shifts it by empty steps, and any other item first pushes every untested pair out, then
 * clears the window and is passed on. step writes the newest slot and hands on the middle pair
 * after test_middle has marked its outliers. The counters are logged by the destructor.
 */
#include "nimbar_pipeline/spatial_outlier_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/counter_report.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {

// A difference that is not a number passes.
bool within(float a, float b, float threshold) { return !(std::fabs(a - b) > threshold); }

}  // namespace

SpatialOutlierFilter::SpatialOutlierFilter(const SpatialOutlierConfig& config)
    : range_threshold_(config.range_threshold),
      doppler_threshold_(config.doppler_threshold),
      min_neighbors_(config.min_neighbors) {
  TLOG_INFO(kSpatialOutlierFilterLogTarget, "SpatialOutlierFilter: range_thresh={:.2f}m, doppler_thresh={:.2f}m/s, min_neighbors={}",
            range_threshold_, doppler_threshold_, min_neighbors_);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
  // A moved-from filter logs nothing, so only the filter that took over the state reports.
  if (moved_.moved_from()) return;
  TLOG_INFO(kSpatialOutlierFilterLogTarget, "SpatialOutlierFilter shutting down");
  const uint64_t tested = points_validated_ + points_rejected_;
  // With nothing tested the share is 0 rather than a division by zero; 3 rejected of 200 tested
  // logs 1.50%.
  const double percent =
      tested == 0 ? 0.0 : static_cast<double>(points_rejected_) * 100.0 / static_cast<double>(tested);
  TLOG_INFO(kSpatialOutlierFilterLogTarget, "  Points validated: {}, rejected: {} ({:.2f}%)", points_validated_, points_rejected_,
            percent);
  log::report_counter(kSpatialOutlierFilterLogTarget, {.label = "  Dropped blocks (from upstream)",
                                                       .none = "  No dropped blocks from upstream",
                                                       .count = dropped_blocks_});
}

PipelineItems SpatialOutlierFilter::process(const PipelineItem& item) {
  PipelineItems out;
  if (const auto* pair = std::get_if<PeakPair>(&item)) {
    step(pair, out);
  } else if (const auto* gap = std::get_if<DroppedRamps>(&item)) {
    // At least a full window of empty steps, so every waiting pair gets through. dropped_blocks_
    // grows by this value, so a gap of 3 adds 37.
    const uint64_t steps = std::max<uint64_t>(gap->count, kWindow);
    // Once the window holds no pair, further empty steps only count.
    uint64_t done = 0;
    while (done < steps && any_pair_from(0)) {
      step(nullptr, out);
      ++done;
    }
    dropped_blocks_ += steps;
    // The loop stopped because the window emptied. Advancing head_ by the remaining steps leaves
    // the ring where it would be had all the steps run.
    if (done < steps) {
      for (Slot& s : slots_) s.occupied = false;
      head_ = (head_ + (steps - done)) % kWindow;
    }
  } else {
    // 18 steps move position 36 to the middle, so each untested pair is handed on before the item.
    // Clearing afterwards keeps pairs on either side of the boundary from acting as each other's
    // neighbours.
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
  // Position 0 holds the oldest pair, which has already passed the middle, so overwriting it loses
  // only neighbour data.
  oldest.occupied = incoming != nullptr;
  if (incoming) {
    oldest.pair = *incoming;
    for (size_t c = 0; c < kChannels; ++c) {
      const PointSample& q = incoming->samples[c];
      oldest.valid[c] = q.drop_reason == DropReason::Valid;
      oldest.azimuth_index[c] = q.azimuth_index;
      oldest.elevation_index[c] = q.elevation_index;
      oldest.range[c] = q.range;
      oldest.radial_velocity[c] = q.radial_velocity;
    }
  }
  // The slot just written becomes position 36, and every other slot moves one position lower.
  head_ = (head_ + 1) % kWindow;
  Slot& middle = at(kMiddle);
  if (!middle.occupied) return;
  test_middle(middle);
  out.push_back(middle.pair);
}

void SpatialOutlierFilter::test_middle(Slot& middle) {
  std::array<const Slot*, kNeighbourPositions.size()> neighbours;
  size_t slots = 0;
  for (uint8_t position : kNeighbourPositions) {
    const Slot& s = at(position);
    if (s.occupied) neighbours[slots++] = &s;
  }
  for (size_t c = 0; c < kChannels; ++c) {
    PointSample& p = middle.pair.samples[c];
    if (!middle.valid[c]) continue;
    const int32_t azimuth = middle.azimuth_index[c];
    const int32_t elevation = middle.elevation_index[c];
    const float range = middle.range[c];
    const float velocity = middle.radial_velocity[c];
    unsigned found = 0;
    // With min_neighbors 0 the loop never runs and every valid sample is validated.
    for (size_t k = 0; k < slots && found < min_neighbors_; ++k) {
      const Slot& s = *neighbours[k];
      for (size_t j = 0; j < kChannels; ++j) {
        // A neighbour slot can supply several matching channels. With min_neighbors 2, one slot
        // with two matching channels is enough.
        if (s.valid[j] && std::abs(azimuth - s.azimuth_index[j]) <= 1 &&
            std::abs(elevation - s.elevation_index[j]) <= 4 && within(range, s.range[j], range_threshold_) &&
            within(velocity, s.radial_velocity[j], doppler_threshold_) && ++found >= min_neighbors_) {
          break;
        }
      }
    }
    if (found >= min_neighbors_) {
      ++points_validated_;
    } else {
      p.drop_reason = DropReason::SpatialOutlierRejection;
      ++points_rejected_;
    }
  }
}

}  // namespace tamsio::nimbar
