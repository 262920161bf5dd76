// The spatial outlier filter: a valid point survives only when enough valid
// points of nearby ramp pairs lie close to it in scan position, range and
// radial velocity; otherwise it is marked SpatialOutlierRejection. Pairs wait
// in a window of the 37 most recent and are tested when they reach its middle,
// so that neighbours on both sides are known. Items leave in the order they
// came; frame boundaries and gaps release every waiting pair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "nimbar_pipeline/moved_from.hpp"
#include "nimbar_pipeline/pipeline_item.hpp"

namespace tamsio::nimbar {

// The `spatial_filter` configuration section: how close, in range and radial
// velocity, a neighbour must lie, and how many neighbours a point needs.
struct SpatialOutlierConfig {
  float range_threshold = 0.25f;    // metres
  float doppler_threshold = 0.25f;  // m/s
  uint8_t min_neighbors = 2;
  bool operator==(const SpatialOutlierConfig&) const = default;
};

class SpatialOutlierFilter {
 public:
  static constexpr size_t kWindow = 37;
  static constexpr size_t kMiddle = 18;
  // Window positions searched for neighbours of the pair in the middle, in order.
  static constexpr std::array<uint8_t, 14> kNeighbourPositions = {17, 19, 2, 34, 1, 33, 3, 35, 16, 20, 0, 32, 4, 36};

  // An empty window; logs the thresholds.
  explicit SpatialOutlierFilter(const SpatialOutlierConfig& config);
  SpatialOutlierFilter(SpatialOutlierFilter&&) = default;
  SpatialOutlierFilter& operator=(SpatialOutlierFilter&&) = delete;
  // Logs "SpatialOutlierFilter shutting down" and the point and gap counts.
  ~SpatialOutlierFilter();

  // The items to hand on for `item`, in order.
  PipelineItems process(const PipelineItem& item);

  uint64_t points_validated() const { return points_validated_; }
  uint64_t points_rejected() const { return points_rejected_; }
  uint64_t dropped_blocks() const { return dropped_blocks_; }

 private:
  // A waiting pair, with the four values the neighbour test compares kept
  // side by side per channel, as the pair arrived: a point rejected by its own
  // test still counts as a neighbour of the pairs tested after it.
  struct Slot {
    bool occupied = false;
    PeakPair pair;
    std::array<uint8_t, kChannels> valid{};
    std::array<int32_t, kChannels> azimuth_index{};
    std::array<int32_t, kChannels> elevation_index{};
    std::array<float, kChannels> range{};
    std::array<float, kChannels> radial_velocity{};
  };

  Slot& at(size_t position) { return slots_[(head_ + position) % kWindow]; }
  const Slot& at(size_t position) const { return slots_[(head_ + position) % kWindow]; }
  // Shifts the window by one with `incoming` (or an empty slot) as the newest
  // and hands on the pair that reached the middle, tested.
  void step(const PeakPair* incoming, PipelineItems& out);
  // Marks the outliers among the samples of the pair in the middle's slot.
  void test_middle(Slot& middle);
  bool any_pair_from(size_t position) const;

  float range_threshold_;
  float doppler_threshold_;
  uint8_t min_neighbors_;
  std::array<Slot, kWindow> slots_{};
  size_t head_ = 0;  // slot index of position 0
  uint64_t points_validated_ = 0;
  uint64_t points_rejected_ = 0;
  uint64_t dropped_blocks_ = 0;
  MovedFromFlag moved_;
};

}  // namespace tamsio::nimbar
