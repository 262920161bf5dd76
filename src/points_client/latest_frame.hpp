// The point-stream client's hand-over of finished frames to the caller. It
// holds only the newest frame: the receive task moves each finished frame in
// and never waits except for the lock; the caller collects the newest frame
// once, as a message in its buffer or as a copy, and learns how many frames
// were replaced before it came. Two locks, always taken in the order `latest`,
// then `unread_frames`, by both sides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <span>

#include "tamsio_proto/frame.hpp"

namespace tamsio::points {

class LatestFrame {
 public:
  // Moves `frame` in, replacing the held one whether it was collected or not,
  // marks it uncollected and counts it unread. Gives back the replaced frame,
  // so that the caller can reuse its storage.
  std::optional<TamsioFrame> publish(TamsioFrame&& frame);

  // Encodes the uncollected frame into `buffer` and gives the byte count. When
  // it does not fit, logs "Failed to serialize frame: {}" and gives nothing;
  // the frame then stays uncollected. Nothing when no frame waits.
  std::optional<size_t> move_latest_into(std::span<uint8_t> buffer, std::string* error = nullptr);

  // A copy of the uncollected frame, which then counts as collected; nothing
  // when no frame waits.
  std::optional<TamsioFrame> copy_latest();

  uint64_t frames_read() const { return frames_read_.load(std::memory_order_relaxed); }
  uint64_t frames_dropped() const { return frames_dropped_.load(std::memory_order_relaxed); }

 private:
  // After a successful collection, with `latest_mutex_` held: frames published
  // since the previous collection beyond the one collected count as dropped.
  void account_collection();

  std::mutex latest_mutex_;
  std::optional<TamsioFrame> frame_;  // guarded by latest_mutex_
  bool consumed_ = false;             // guarded by latest_mutex_
  std::mutex unread_mutex_;
  uint64_t unread_frames_ = 0;        // guarded by unread_mutex_
  std::atomic<uint64_t> frames_read_{0};
  std::atomic<uint64_t> frames_dropped_{0};
};

}  // namespace tamsio::points
