#include "points_client/latest_frame.hpp"

#include "common/log.hpp"
#include "points_client/group_assembler.hpp"
#include "tamsio_proto/frame_codec.hpp"

namespace tamsio::points {

std::optional<TamsioFrame> LatestFrame::publish(TamsioFrame&& frame) {
  std::optional<TamsioFrame> replaced;
  std::lock_guard latest(latest_mutex_);
  replaced = std::move(frame_);
  frame_ = std::move(frame);
  consumed_ = false;
  std::lock_guard unread(unread_mutex_);
  ++unread_frames_;
  return replaced;
}

void LatestFrame::account_collection() {
  std::lock_guard unread(unread_mutex_);
  const uint64_t n = unread_frames_;
  if (n > 1) {
    frames_dropped_.fetch_add(n - 1, std::memory_order_relaxed);
    TLOG_WARN(kPointsClientLogTarget, "Dropped {} frames since last read", n - 1);
  }
  unread_frames_ = 0;
  frames_read_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<size_t> LatestFrame::move_latest_into(std::span<uint8_t> buffer, std::string* error) {
  std::lock_guard latest(latest_mutex_);
  if (!frame_ || consumed_) return std::nullopt;
  auto written = serialize_into(*frame_, buffer);
  if (!written) {
    TLOG_WARN(kPointsClientLogTarget, "Failed to serialize frame: {}", written.error().message());
    if (error != nullptr) *error = "Failed to serialize frame: " + written.error().message();
    return std::nullopt;
  }
  consumed_ = true;
  account_collection();
  return *written;
}

std::optional<TamsioFrame> LatestFrame::copy_latest() {
  std::lock_guard latest(latest_mutex_);
  if (!frame_ || consumed_) return std::nullopt;
  std::optional<TamsioFrame> copy(*frame_);
  consumed_ = true;
  account_collection();
  return copy;
}

}  // namespace tamsio::points
