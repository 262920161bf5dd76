// A fixed-bin histogram of unsigned 64-bit values (microseconds where it
// records times), updated lock-free so that a receive task can record while
// another thread reads. Values below the minimum and at or beyond the last bin
// are counted apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace tamsio::timing {

class Histogram {
 public:
  // Bins of `bin_size` from `min` up to `max` (the last bin may reach past
  // `max`). A bin size of 0 or `max` <= `min` is an internal fault.
  Histogram(uint64_t min, uint64_t max, uint64_t bin_size);

  // Adds one value: a handful of atomic operations, no allocation.
  void record(uint64_t value);

  uint64_t min() const { return min_; }
  uint64_t bin_size() const { return bin_size_; }
  uint64_t bin_count() const { return bin_count_; }
  uint64_t bin(uint64_t index) const { return bins_[index].load(std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // The largest u64 until a value is recorded.
  uint64_t smallest() const { return smallest_.load(std::memory_order_relaxed); }
  uint64_t largest() const { return largest_.load(std::memory_order_relaxed); }
  uint64_t sum() const { return sum_.load(std::memory_order_relaxed); }
  uint64_t below() const { return below_.load(std::memory_order_relaxed); }
  uint64_t above() const { return above_.load(std::memory_order_relaxed); }

 private:
  uint64_t min_;
  uint64_t bin_size_;
  uint64_t bin_count_;
  std::unique_ptr<std::atomic<uint64_t>[]> bins_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> smallest_{std::numeric_limits<uint64_t>::max()};
  std::atomic<uint64_t> largest_{0};
  std::atomic<uint64_t> sum_{0};
  std::atomic<uint64_t> below_{0};
  std::atomic<uint64_t> above_{0};
};

}  // namespace tamsio::timing
