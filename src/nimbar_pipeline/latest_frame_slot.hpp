// The hand-over of finished frames from the pipeline to the caller. The slot
// keeps only the newest frame: the frame assembler swaps each finished frame
// in and never waits; the caller's reader copies the newest frame out once and
// works out from the published count how many frames it never saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tamsio_proto/frame.hpp"

namespace tamsio::nimbar {

class LatestFrameSlot {
 public:
  // Replaces the held frame by `frame` (the replaced one is discarded), marks it
  // unread, and then counts it as published. A slot left broken by a fault
  // during an earlier copy makes this an internal fault.
  void publish(TamsioFrame&& frame);

  // Frames published so far.
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

 private:
  friend class LatestFrameReader;

  std::mutex mutex_;
  std::optional<TamsioFrame> frame_;  // guarded by mutex_
  bool consumed_ = false;             // guarded by mutex_
  bool poisoned_ = false;             // guarded by mutex_: a fault happened while it was held
  std::atomic<uint64_t> published_{0};
};

// The caller's side of a slot: hands out each published frame at most once and
// reports the frames that were replaced before they were read.
class LatestFrameReader {
 public:
  explicit LatestFrameReader(std::shared_ptr<LatestFrameSlot> slot) : slot_(std::move(slot)) {}

  // Copies the newest frame into `out` (replacing all of its contents) when it
  // has not been read before, and returns whether it did. Frames published
  // since the previous read and never read are logged as dropped.
  bool read_latest(TamsioFrame& out);

  // The slot read from; its published() count is safe to read at any time.
  const LatestFrameSlot& slot() const { return *slot_; }
  uint64_t total_dropped() const { return total_dropped_; }
  uint64_t reads() const { return reads_; }

 private:
  std::shared_ptr<LatestFrameSlot> slot_;
  uint64_t last_seen_ = 0;
  uint64_t total_dropped_ = 0;
  uint64_t reads_ = 0;
};

}  // namespace tamsio::nimbar
