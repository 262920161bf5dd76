#include "nimbar_pipeline/latest_frame_slot.hpp"

#include "common/internal_fault.hpp"
#include "common/log.hpp"

namespace tamsio::nimbar {

namespace {
// The reader's warning belongs with the frames the assembler produced.
constexpr const char* kTarget = "nimbar_pipeline::frame_assembler";
}  // namespace

void LatestFrameSlot::publish(TamsioFrame&& frame) {
  std::optional<TamsioFrame> replaced;
  {
    std::lock_guard lock(mutex_);
    TAMSIO_ASSERT(!poisoned_, "Latest frame slot lock poisoned");
    replaced = std::move(frame_);
    frame_ = std::move(frame);
    consumed_ = false;
  }
  published_.fetch_add(1, std::memory_order_acq_rel);
  // `replaced` is freed here, outside the lock.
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
  const uint64_t published = slot_->published();
  const uint64_t dropped = published > last_seen_ + 1 ? published - (last_seen_ + 1) : 0;
  if (dropped > 0) {
    TLOG_WARN(kTarget, "Dropped {} frames since last read", dropped);
    total_dropped_ += dropped;
  }
  last_seen_ = published;
  ++reads_;
  return true;
}

}  // namespace tamsio::nimbar
