/*
 * Holds the newest assembled frame for its readers. The receive task publishes each frame,
 * replacing any frame not yet collected, and each frame is collected at most once, either as an
 * encoded message written into the caller's buffer or as a copy. latest_mutex_ guards the frame,
 * its collected flag and a cached encoding that message_size builds and a later collection copies.
 * unread_mutex_ is taken inside it when both are held, and guards the count of frames published
 * since the last collection. Waiters sleep on a condition variable that publish and end_waits
 * wake.
 */
#include "points_client/latest_frame.hpp"

#include <cstring>

#include "points_client/group_assembler.hpp"
#include "tamsio_proto/frame_codec.hpp"

namespace tamsio::points {

// Returns the frame it displaces, collected or not, so the caller can reuse its storage; the new
// frame also invalidates any cached message.
std::optional<TamsioFrame> LatestFrame::publish(TamsioFrame&& frame) {
  std::optional<TamsioFrame> replaced;
  {
    std::lock_guard latest(latest_mutex_);
    replaced = std::move(frame_);
    frame_ = std::move(frame);
    consumed_ = false;
    message_ready_ = false;
    std::lock_guard unread(unread_mutex_);
    ++unread_frames_;
  }
  // Notifying after the lock is released lets woken waiters take it at once.
  changed_.notify_all();
  return replaced;
}

void LatestFrame::account_collection() {
  std::lock_guard unread(unread_mutex_);
  const uint64_t n = unread_frames_;
  // Example: three publishes between collections give n = 3, so 2 frames were replaced unread and
  // count as dropped.
  if (n > 1) {
    frames_dropped_.fetch_add(n - 1, std::memory_order_relaxed);
    TLOG_WARN(kPointsClientLogTarget, "Dropped {} frames since last read", n - 1);
  }
  unread_frames_ = 0;
  frames_read_.fetch_add(1, std::memory_order_relaxed);
}

// Runs with latest_mutex_ held, called from collect_into and copy_latest.
void LatestFrame::mark_collected() {
  consumed_ = true;
  message_ready_ = false;  // the storage stays for the next frame's message
  account_collection();
}

std::optional<size_t> LatestFrame::move_latest_into(std::span<uint8_t> buffer, std::string* error) {
  Collection c = collect_into(buffer);
  if (c.outcome == Collect::Written) return c.bytes;
  if (error != nullptr && !c.error.empty()) *error = std::move(c.error);
  return std::nullopt;
}

LatestFrame::Collection LatestFrame::collect_into(std::span<uint8_t> buffer, log::Level too_small_level) {
  std::lock_guard latest(latest_mutex_);
  // Nothing to collect: either no frame has arrived yet or this one was already taken.
  if (!frame_ || consumed_) return {};
  Collection out;
  if (message_ready_) {
    if (message_.size() <= buffer.size()) {
      std::memcpy(buffer.data(), message_.data(), message_.size());
      out = {Collect::Written, message_.size(), {}};
    } else {
      out = {Collect::TooSmall, message_.size(), "Failed to serialize frame: Buffer too small"};
    }
  } else {
    // Built straight into the caller's buffer: no message of the frame is kept.
    auto written = serialize_into(*frame_, buffer);
    if (written) {
      out = {Collect::Written, *written, {}};
    } else {
      // Only the serializer's "Buffer too small" message counts as TooSmall; any other failure is
      // Failed.
      const bool too_small = written.error().message() == "Buffer too small";
      out = {too_small ? Collect::TooSmall : Collect::Failed, 0,
             "Failed to serialize frame: " + written.error().message()};
    }
  }
  // Only a written frame is marked collected; a too small or failed attempt leaves the frame for a
  // retry.
  if (out.outcome == Collect::Written) {
    mark_collected();
  } else {
    TLOG(out.outcome == Collect::TooSmall ? too_small_level : log::Level::Warn, kPointsClientLogTarget, "{}",
         out.error);
  }
  return out;
}

Result<std::optional<size_t>> LatestFrame::message_size() {
  std::lock_guard latest(latest_mutex_);
  if (!frame_ || consumed_) return std::optional<size_t>();
  // The encoding is cached, so a later collect_into copies it instead of serializing again.
  if (!message_ready_) {
    auto message = encode_frame(*frame_);
    if (!message) return std::move(message).error();
    message_ = std::move(*message);
    message_ready_ = true;
  }
  return std::optional<size_t>(message_.size());
}

std::optional<TamsioFrame> LatestFrame::copy_latest() {
  std::lock_guard latest(latest_mutex_);
  if (!frame_ || consumed_) return std::nullopt;
  std::optional<TamsioFrame> copy(*frame_);
  mark_collected();
  return copy;
}

bool LatestFrame::wait_for_uncollected(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock latest(latest_mutex_);
  auto ready = [&] { return (frame_ && !consumed_) || waits_ended_; };
  if (deadline) {
    changed_.wait_until(latest, *deadline, ready);
  } else {
    changed_.wait(latest, ready);
  }
  // False on timeout or once end_waits has run, even if a frame is waiting.
  return frame_ && !consumed_ && !waits_ended_;
}

void LatestFrame::end_waits() {
  {
    // Setting the flag under the lock keeps a waiter from checking the predicate between the set
    // and the notify and then sleeping on.
    std::lock_guard latest(latest_mutex_);
    waits_ended_ = true;
  }
  changed_.notify_all();
}

bool LatestFrame::waits_ended() const {
  std::lock_guard latest(latest_mutex_);
  return waits_ended_;
}

}  // namespace tamsio::points
