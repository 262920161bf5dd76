// The unit passed between the pipeline's stages: a pair of ramps turned into
// eight point samples, a gap of missing ramp pairs, or the end of a frame. Each
// stage takes one item and hands back its items in a short list that keeps up
// to four of them inline, without touching the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbar_dsp/point_generation.hpp"

namespace tamsio::nimbar {

// The eight samples of one up-ramp and the down-ramp after it, in channel
// order, with the up-ramp's time, ramp count and scan-mirror direction.
struct PeakPair {
  PointSamples samples;
  uint64_t timestamp_seconds = 0;      // up-ramp timestamp_ns / 1,000,000,000
  uint32_t timestamp_nanoseconds = 0;  // the remainder
  uint16_t ramp_count = 0;
  uint8_t mirror_dir = 0;
};

// Ramp pairs found missing before the current message.
struct DroppedRamps {
  uint16_t count = 0;
};

// The frame with this index has just ended.
struct FrameBoundary {
  uint32_t frame_index = 0;
};

using PipelineItem = std::variant<PeakPair, DroppedRamps, FrameBoundary>;

static_assert(std::is_trivially_copyable_v<PipelineItem> && std::is_trivially_destructible_v<PipelineItem>);

// The items a stage hands on for one input, in order. The first four live
// inside the list; a longer list moves them all to the heap, so the items are
// always contiguous.
class PipelineItems {
 public:
  static constexpr size_t kInline = 4;

  PipelineItems() = default;
  PipelineItems(const PipelineItems& other) { *this = other; }
  PipelineItems& operator=(const PipelineItems& other) {
    if (this == &other) return *this;
    clear();
    for (const PipelineItem& item : other) push_back(item);
    return *this;
  }
  PipelineItems(PipelineItems&& other) noexcept { *this = std::move(other); }
  PipelineItems& operator=(PipelineItems&& other) noexcept {
    if (this == &other) return *this;
    size_ = other.size_;
    on_heap_ = other.on_heap_;
    heap_ = std::move(other.heap_);
    if (!on_heap_) copy_inline(other);
    other.clear();
    return *this;
  }

  void push_back(const PipelineItem& item) {
    if (!on_heap_ && size_ < kInline) {
      ::new (inline_data() + size_) PipelineItem(item);
      ++size_;
      return;
    }
    if (!on_heap_) spill();
    heap_.push_back(item);
    ++size_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True once the list has outgrown its inline room.
  bool on_heap() const { return on_heap_; }
  void clear() {
    size_ = 0;
    on_heap_ = false;
    heap_.clear();
  }

  PipelineItem* begin() { return data(); }
  PipelineItem* end() { return data() + size_; }
  const PipelineItem* begin() const { return data(); }
  const PipelineItem* end() const { return data() + size_; }
  PipelineItem& operator[](size_t i) { return data()[i]; }
  const PipelineItem& operator[](size_t i) const { return data()[i]; }

 private:
  PipelineItem* inline_data() { return std::launder(reinterpret_cast<PipelineItem*>(inline_)); }
  const PipelineItem* inline_data() const { return std::launder(reinterpret_cast<const PipelineItem*>(inline_)); }
  PipelineItem* data() { return on_heap_ ? heap_.data() : inline_data(); }
  const PipelineItem* data() const { return on_heap_ ? heap_.data() : inline_data(); }

  void copy_inline(const PipelineItems& other) {
    for (size_t i = 0; i < size_; ++i) ::new (inline_data() + i) PipelineItem(other.inline_data()[i]);
  }
  void spill() {
    heap_.reserve(2 * kInline);
    heap_.assign(inline_data(), inline_data() + size_);
    on_heap_ = true;
  }

  alignas(PipelineItem) unsigned char inline_[kInline * sizeof(PipelineItem)];
  size_t size_ = 0;
  bool on_heap_ = false;
  std::vector<PipelineItem> heap_;
};

}  // namespace tamsio::nimbar
