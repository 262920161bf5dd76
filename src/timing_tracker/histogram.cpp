/*
 * Allocates the bins once and updates every counter with relaxed atomics. Concurrent record calls
 * therefore each count, but a reader may see count, sum and the bins from slightly different
 * moments.
 */
#include "timing_tracker/histogram.hpp"

#include "common/internal_fault.hpp"

namespace tamsio::timing {

Histogram::Histogram(uint64_t min, uint64_t max, uint64_t bin_size) : min_(min), bin_size_(bin_size) {
  TAMSIO_ASSERT(bin_size > 0, "Bin size must be positive");
  TAMSIO_ASSERT(max > min, "Max must be greater than min");
  // Ceiling division: min 0, max 1000 and bin size 300 give 4 bins, and the last one covers 900 to
  // 1199.
  bin_count_ = (max - min + bin_size - 1) / bin_size;
  bins_ = std::make_unique<std::atomic<uint64_t>[]>(bin_count_);
  for (uint64_t i = 0; i < bin_count_; ++i) bins_[i].store(0, std::memory_order_relaxed);
}

void Histogram::record(uint64_t value) {
  count_.fetch_add(1, std::memory_order_relaxed);
  uint64_t seen = smallest_.load(std::memory_order_relaxed);
  // The loop retries only while `value` is still smaller than the stored one; a failed exchange
  // reloads `seen` first.
  while (value < seen && !smallest_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
  seen = largest_.load(std::memory_order_relaxed);
  while (value > seen && !largest_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
  sum_.fetch_add(value, std::memory_order_relaxed);
  // Count, smallest, largest and sum already include out-of-range values.
  if (value < min_) {
    below_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t k = (value - min_) / bin_size_;
  if (k < bin_count_) {
    bins_[k].fetch_add(1, std::memory_order_relaxed);
  } else {
    above_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace tamsio::timing
