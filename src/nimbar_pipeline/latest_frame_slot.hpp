// The hand-over of finished frames from the pipeline to the caller. The slot
// keeps only the newest frame: the frame assembler swaps each finished frame
// in and never waits; the caller's reader copies the newest frame out once and
// works out from the published count how many frames it never saw. A caller
// can also wait for the next frame: publishing wakes it, and so does closing
// the slot, which says that no frame will come any more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tamsio_proto/frame.hpp"

namespace tamsio::nimbar {

class LatestFrameSlot {
 public:
  // Replaces the held frame by `frame` (the replaced one is discarded), marks it
  // unread, then counts it as published and wakes the waiting readers. A slot
  // left broken by a fault during an earlier copy makes this an internal fault.
  void publish(TamsioFrame&& frame);

  // Frames published so far.
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

  // Says that nothing will be published any more (the pipeline has ended or
  // the client stopped) and wakes the waiting readers. A frame still held can
  // be read as before. Idempotent.
  void close();

  // Waits until an unread frame is held, the slot is closed or `deadline`
  // passes (none: no time limit). True when an unread frame is held.
  bool wait_for_unread(std::optional<std::chrono::steady_clock::time_point> deadline) const;

 private:
  friend class LatestFrameReader;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a frame was published or the slot closed
  std::optional<TamsioFrame> frame_;  // guarded by mutex_
  uint64_t frame_number_ = 0;         // guarded by mutex_: publications up to and including frame_
  bool consumed_ = false;             // guarded by mutex_
  bool poisoned_ = false;             // guarded by mutex_: a fault happened while it was held
  bool closed_ = false;               // guarded by mutex_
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

  // read_latest in two steps, for a caller that may fail to take the frame
  // (a buffer too small for it). peek copies the newest unread frame into
  // `out` and gives its number, leaving it unread; commit(number) then counts
  // it as read exactly as read_latest does. A frame that was peeked but not
  // committed is offered again.
  std::optional<uint64_t> peek(TamsioFrame& out) const;
  void commit(uint64_t frame_number);
  // The number peek would give, without copying the frame.
  std::optional<uint64_t> unread() const;

  // The slot read from; its published() count is safe to read at any time.
  const LatestFrameSlot& slot() const { return *slot_; }
  const std::shared_ptr<LatestFrameSlot>& shared_slot() const { return slot_; }
  // Frames reported as dropped by the reads so far (the sum of the warnings).
  uint64_t total_dropped() const { return total_dropped_; }
  uint64_t reads() const { return reads_; }

 private:
  // The accounting of a read whose frame was marked consumed.
  void count_read(uint64_t frame_number);

  std::shared_ptr<LatestFrameSlot> slot_;
  uint64_t last_seen_ = 0;
  uint64_t total_dropped_ = 0;
  uint64_t reads_ = 0;
};

}  // namespace tamsio::nimbar
