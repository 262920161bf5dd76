// Single point noise filter of the point-group stream. A valid point is noise
// when no point of the same receive channel in the two blocks before it and
// the two blocks after it is valid and close to it in range and radial
// velocity; such points are marked with drop code 16, never removed. A block
// can only be judged once its two successors are known, so the filter hands
// each group back one call later.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tamsio_proto/point_group.hpp"

namespace tamsio::spn {

inline constexpr const char* kSpnLogTarget = "spn::spn";

// Drop code of a point the filter judged to be noise.
inline constexpr DropCode kDropCodeNoise = 16;

struct SpnConfig {
  float range_scale = 2.2f;     // range difference (m) that counts as distance 1
  float velocity_scale = 0.3f;  // radial velocity difference (m/s) that counts as distance 1
  uint32_t min_matches = 1;     // a valid point with fewer matches is noise
};

class SpnFilter {
 public:
  explicit SpnFilter(const SpnConfig& config) : config_(config) {}

  // Takes a copy of `group` and gives back a copy of the group of the previous
  // call with its points judged; nothing on the very first call. Blocks that
  // took part in fewer than four comparisons (those of the first group) have
  // all their points marked.
  std::optional<PointGroup> process(const PointGroup& group);

  const SpnConfig& config() const { return config_; }

 private:
  // Counters of one block: per-channel matches and comparisons taken part in.
  struct BlockCounts {
    std::array<uint32_t, kChannelsPerBlock> matches{};
    uint32_t compares = 0;
  };
  // A group and what the comparisons read of its points, taken once on arrival.
  struct Slot {
    PointGroup group;
    std::array<float, kPointsPerGroup> ranges{};
    std::array<float, kPointsPerGroup> velocities{};
    std::array<uint32_t, kPointsPerGroup> valid{};  // 1 where drop_reason is 1
    std::array<BlockCounts, kBlocksPerGroup> counts{};
  };

  // Compares two blocks channel by channel: both points valid and their
  // distance (range and radial velocity differences over their scales, as a
  // Euclidean norm in single precision) at most 1 is a match for both.
  void compare(Slot& slot_a, size_t block_a, Slot& slot_b, size_t block_b, bool trace);
  void judge(Slot& slot);

  SpnConfig config_;
  std::array<Slot, 2> slots_{};
  size_t current_ = 1;  // the slot holding the previous group
  bool first_ = true;
};

}  // namespace tamsio::spn
