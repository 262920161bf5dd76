#include "nimbar_pipeline/latest_frame_slot.hpp"

#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {
// The reader's warning belongs with the frames the assembler produced.
}  // namespace

void LatestFrameSlot::publish(TamsioFrame&& frame) {
  std::optional<TamsioFrame> replaced;
  {
    std::lock_guard lock(mutex_);
    TAMSIO_ASSERT(!poisoned_, "Latest frame slot lock poisoned");
    replaced = std::move(frame_);
    frame_ = std::move(frame);
    ++frame_number_;
    consumed_ = false;
  }
  published_.fetch_add(1, std::memory_order_acq_rel);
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
  }
  count_read();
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
  count_read();
}

void LatestFrameReader::count_read() {
  const uint64_t published = slot_->published();
  const uint64_t dropped = published > last_seen_ + 1 ? published - (last_seen_ + 1) : 0;
  if (dropped > 0) {
    TLOG_WARN(kFrameAssemblerLogTarget, "Dropped {} frames since last read", dropped);
    total_dropped_ += dropped;
  }
  last_seen_ = published;
  ++reads_;
}

}  // namespace tamsio::nimbar
