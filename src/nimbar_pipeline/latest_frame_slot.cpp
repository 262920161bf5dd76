#include "nimbar_pipeline/latest_frame_slot.hpp"

#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

void LatestFrameSlot::publish(TamsioFrame&& frame) {
  std::optional<TamsioFrame> replaced;
  {
    std::lock_guard lock(mutex_);
    TAMSIO_ASSERT(!poisoned_, "Latest frame slot lock poisoned");
    replaced = std::move(frame_);
    frame_ = std::move(frame);
    ++frame_number_;
    consumed_ = false;
    // Counted under the lock: a reader never holds a frame numbered above the count.
    published_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Woken after the count, so that a reader woken by this frame counts it.
  changed_.notify_all();
  // `replaced` is freed here, outside the lock.
}

void LatestFrameSlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool LatestFrameSlot::wait_for_unread(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return (frame_ && !consumed_) || closed_; };
  if (deadline) {
    changed_.wait_until(lock, *deadline, ready);
  } else {
    changed_.wait(lock, ready);
  }
  return frame_ && !consumed_;
}

bool LatestFrameReader::read_latest(TamsioFrame& out) {
  uint64_t frame_number = 0;
  {
    std::lock_guard lock(slot_->mutex_);
    TAMSIO_ASSERT(!slot_->poisoned_, "Latest frame slot lock poisoned");
    if (!slot_->frame_ || slot_->consumed_) return false;
    try {
      out = *slot_->frame_;
    } catch (...) {
      slot_->poisoned_ = true;
      throw;
    }
    slot_->consumed_ = true;
    frame_number = slot_->frame_number_;
  }
  count_read(frame_number);
  return true;
}

std::optional<uint64_t> LatestFrameReader::peek(TamsioFrame& out) const {
  std::lock_guard lock(slot_->mutex_);
  TAMSIO_ASSERT(!slot_->poisoned_, "Latest frame slot lock poisoned");
  if (!slot_->frame_ || slot_->consumed_) return std::nullopt;
  try {
    out = *slot_->frame_;
  } catch (...) {
    slot_->poisoned_ = true;
    throw;
  }
  return slot_->frame_number_;
}

std::optional<uint64_t> LatestFrameReader::unread() const {
  std::lock_guard lock(slot_->mutex_);
  if (!slot_->frame_ || slot_->consumed_) return std::nullopt;
  return slot_->frame_number_;
}

void LatestFrameReader::commit(uint64_t frame_number) {
  {
    std::lock_guard lock(slot_->mutex_);
    // A newer frame published since the peek stays unread.
    if (slot_->frame_number_ == frame_number) slot_->consumed_ = true;
  }
  count_read(frame_number);
}

// Frames are numbered 1, 2, ... as published: the ones between the last frame
// read and this one were replaced unread. A frame published after this one is
// still in the slot, not skipped. (The warning belongs with the frames the
// assembler produced.)
void LatestFrameReader::count_read(uint64_t frame_number) {
  const uint64_t dropped = frame_number > last_seen_ + 1 ? frame_number - (last_seen_ + 1) : 0;
  if (dropped > 0) {
    TLOG_WARN(kFrameAssemblerLogTarget, "Dropped {} frames since last read", dropped);
    total_dropped_ += dropped;
  }
  if (frame_number > last_seen_) last_seen_ = frame_number;
  ++reads_;
}

}  // namespace tamsio::nimbar
