// The point-stream client's hand-over of finished frames to the caller. It
// holds only the newest frame: the receive task moves each finished frame in
// and never waits except for the lock; the caller collects the newest frame
// once, as a message in its buffer or as a copy, and learns how many frames
// were replaced before it came. A caller may also wait for the next frame:
// publishing wakes it, and so does end_waits. Two locks, always taken in the
// order `latest`, then `unread_frames`, by both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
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

  // What collect_into did.
  enum class Collect { Written, Nothing, TooSmall, Failed };
  struct Collection {
    Collect outcome = Collect::Nothing;
    size_t bytes = 0;   // Written: the message's length
    std::string error;  // TooSmall, Failed: "Failed to serialize frame: ..."
  };
  // move_latest_into with its outcome spelt out; a buffer too small is logged
  // at `too_small_level` (a caller whose result already says so and who will
  // retry logs it at debug). A message built by message_size() is copied, not
  // built again.
  Collection collect_into(std::span<uint8_t> buffer, log::Level too_small_level = log::Level::Warn);

  // Bytes of the uncollected frame's message, which is built here and kept
  // until that frame is collected or replaced; nothing when no frame waits.
  // Does not collect. An encoder failure gives its error.
  Result<std::optional<size_t>> message_size();

  // Waits until an uncollected frame is held, end_waits() has been called or
  // `deadline` passes (none: no time limit). True when an uncollected frame is
  // held and the waits were not ended.
  bool wait_for_uncollected(std::optional<std::chrono::steady_clock::time_point> deadline) const;

  // Ends every wait now and makes every later wait return at once; frames go
  // on being published and collected as before. Idempotent.
  void end_waits();
  bool waits_ended() const;

  // A copy of the uncollected frame, which then counts as collected; nothing
  // when no frame waits.
  std::optional<TamsioFrame> copy_latest();

  uint64_t frames_read() const { return frames_read_.load(std::memory_order_relaxed); }
  uint64_t frames_dropped() const { return frames_dropped_.load(std::memory_order_relaxed); }

 private:
  // After a successful collection, with `latest_mutex_` held: frames published
  // since the previous collection beyond the one collected count as dropped.
  void account_collection();

  // With `latest_mutex_` held: the held frame counts as collected.
  void mark_collected();

  mutable std::mutex latest_mutex_;
  mutable std::condition_variable changed_;  // a frame was published or waits were ended
  std::optional<TamsioFrame> frame_;  // guarded by latest_mutex_
  bool consumed_ = false;             // guarded by latest_mutex_
  std::vector<uint8_t> message_;      // guarded by latest_mutex_: frame_'s message when message_ready_
  bool message_ready_ = false;        // guarded by latest_mutex_
  bool waits_ended_ = false;          // guarded by latest_mutex_
  std::mutex unread_mutex_;
  uint64_t unread_frames_ = 0;        // guarded by unread_mutex_
  std::atomic<uint64_t> frames_read_{0};
  std::atomic<uint64_t> frames_dropped_{0};
};

}  // namespace tamsio::points
