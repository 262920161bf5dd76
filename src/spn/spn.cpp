#include "spn/spn.hpp"

#include <cmath>
#include <utility>

#include "common/log.hpp"

namespace tamsio::spn {

namespace {

// sqrt((x² + y²) + z²), in single precision.
float range_of(const Point& p) { return std::sqrt((p.x * p.x + p.y * p.y) + p.z * p.z); }

// One entry of the comparison window: which slot (0 = the newest group, 1 =
// the previous one) and which of its blocks.
struct WindowBlock {
  int age;
  size_t block;
};

// w0..w7, newest first: block3 to block0 of the newest group, then block3 to
// block0 of the previous one.
constexpr WindowBlock kWindow[8] = {{0, 3}, {0, 2}, {0, 1}, {0, 0}, {1, 3}, {1, 2}, {1, 1}, {1, 0}};

// The comparisons of one call, in order; every block of the newest group is
// compared with the two blocks before it.
constexpr std::pair<int, int> kPairs[8] = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}};

}  // namespace

void SpnFilter::compare(Slot& slot_a, size_t block_a, Slot& slot_b, size_t block_b, bool trace) {
  const size_t first_a = block_a * kChannelsPerBlock;
  const size_t first_b = block_b * kChannelsPerBlock;
  const float* r_a = &slot_a.ranges[first_a];
  const float* r_b = &slot_b.ranges[first_b];
  const float* v_a = &slot_a.velocities[first_a];
  const float* v_b = &slot_b.velocities[first_b];
  const uint32_t* valid_a = &slot_a.valid[first_a];
  const uint32_t* valid_b = &slot_b.valid[first_b];

  // All eight channels at once, without branches; a channel matches when both
  // points are valid and their distance is at most 1 (never for NaN).
  uint32_t matched[kChannelsPerBlock];
  for (size_t k = 0; k < kChannelsPerBlock; ++k) {
    const float dr = (r_a[k] - r_b[k]) / config_.range_scale;
    const float dv = (v_a[k] - v_b[k]) / config_.velocity_scale;
    const float d = std::sqrt(dr * dr + dv * dv);
    matched[k] = valid_a[k] & valid_b[k] & static_cast<uint32_t>(d <= 1.0f);
  }
  if (trace) {
    for (size_t k = 0; k < kChannelsPerBlock; ++k) {
      if (!(valid_a[k] & valid_b[k])) continue;
      const float dr = (r_a[k] - r_b[k]) / config_.range_scale;
      const float dv = (v_a[k] - v_b[k]) / config_.velocity_scale;
      const float d = std::sqrt(dr * dr + dv * dv);
      TLOG_TRACE(kSpnLogTarget, "SPN: r({},{}) , d({},{}) -> {}", r_a[k], r_b[k], v_a[k], v_b[k], d);
    }
  }
  BlockCounts& counts_a = slot_a.counts[block_a];
  BlockCounts& counts_b = slot_b.counts[block_b];
  for (size_t k = 0; k < kChannelsPerBlock; ++k) {
    counts_a.matches[k] += matched[k];
    counts_b.matches[k] += matched[k];
  }
  ++counts_a.compares;
  ++counts_b.compares;
}

void SpnFilter::judge(Slot& slot) {
  for (size_t b = 0; b < kBlocksPerGroup; ++b) {
    BlockCounts& counts = slot.counts[b];
    Point* points = &slot.group.points[b * kChannelsPerBlock];
    for (size_t k = 0; k < kChannelsPerBlock; ++k) {
      if (counts.compares != 4) {
        // Not compared with all four neighbours: nothing vouches for the block.
        points[k].drop_reason = kDropCodeNoise;
      } else if (points[k].is_valid() && counts.matches[k] < config_.min_matches) {
        points[k].drop_reason = kDropCodeNoise;
      }
    }
    counts = BlockCounts{};
  }
}

std::optional<PointGroup> SpnFilter::process(const PointGroup& group) {
  const size_t newest = 1 - current_;
  Slot& slot = slots_[newest];
  slot.group = group;
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    const Point& p = group.points[i];
    slot.ranges[i] = range_of(p);
    slot.velocities[i] = p.radial_vel;
    slot.valid[i] = p.is_valid() ? 1u : 0u;
  }
  Slot* by_age[2] = {&slots_[newest], &slots_[current_]};

  const bool trace = log::enabled(log::Level::Trace, kSpnLogTarget);
  for (const auto& [i, j] : kPairs) {
    const WindowBlock a = kWindow[i];
    const WindowBlock b = kWindow[j];
    if (first_ && (a.age == 1 || b.age == 1)) continue;  // no previous group yet
    compare(*by_age[a.age], a.block, *by_age[b.age], b.block, trace);
  }

  if (first_) {
    first_ = false;
    current_ = newest;
    return std::nullopt;
  }
  Slot& previous = slots_[current_];
  judge(previous);
  current_ = newest;
  return previous.group;
}

}  // namespace tamsio::spn
