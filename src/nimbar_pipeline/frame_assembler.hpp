// The frame assembler: the pipeline's last stage. It turns the samples of
// every PeakPair into frame points (optionally keeping only valid ones) and at
// every frame boundary publishes the finished frame into its LatestFrameSlot,
// from which the client copies the newest frame. It never waits for the
// client: a new frame replaces an unread one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nimbar_pipeline/latest_frame_slot.hpp"
#include "nimbar_pipeline/moved_from.hpp"
#include "nimbar_pipeline/pipeline_item.hpp"
#include "tamsio_proto/frame.hpp"

namespace tamsio::nimbar {

// The `frame_assembler` configuration section.
struct FrameAssemblerConfig {
  bool filter_invalid_points = true;  // only valid samples become points
  bool operator==(const FrameAssemblerConfig&) const = default;
};

// The frame point made from one sample, with its time after the frame time.
Point point_from_sample(const PointSample& sample, int32_t nanosecs_since_frame);

class FrameAssembler {
 public:
  // An idle assembler with a new, empty slot. With `filter_invalid_points`
  // only valid samples become points.
  explicit FrameAssembler(bool filter_invalid_points);
  FrameAssembler(FrameAssembler&&) = default;
  FrameAssembler& operator=(FrameAssembler&&) = delete;
  // Closes the slot (waiting readers return), logs "FrameAssembler shutting
  // down" and the totals; a frame still filling is discarded.
  ~FrameAssembler();

  // Adds a pair's points, or publishes the frame at a boundary. A slot broken
  // by an earlier fault makes this an internal fault.
  void process(const PipelineItem& item);

  // The slot this assembler publishes into; the client reads from it.
  const std::shared_ptr<LatestFrameSlot>& slot() const { return slot_; }

  bool frame_in_progress() const { return in_progress_; }
  uint32_t next_frame_index() const { return next_frame_index_; }
  uint64_t frames_assembled() const { return frames_assembled_; }
  uint64_t points_assembled() const { return points_assembled_; }

 private:
  // The cosine and sine of the last angle seen with these bits: the eight
  // samples of a pair share their azimuth, and each elevation row keeps its
  // angle, so most points reuse both.
  struct AngleCache {
    bool filled = false;
    uint32_t bits = 0;
    float cos = 0.0f;
    float sin = 0.0f;
  };
  static const AngleCache& lookup(AngleCache& cache, float angle);

  void add_pair(const PeakPair& pair);
  void end_frame(uint32_t frame_index);

  bool in_progress_ = false;
  TamsioFrame current_;
  uint32_t next_frame_index_ = 0;
  bool filter_invalid_points_;
  uint64_t frames_assembled_ = 0;
  uint64_t points_assembled_ = 0;
  size_t last_frame_points_ = 0;  // room reserved for the next frame
  AngleCache azimuth_;
  std::array<AngleCache, 256> elevation_;  // by elevation index
  std::shared_ptr<LatestFrameSlot> slot_;
  MovedFromFlag moved_;
};

}  // namespace tamsio::nimbar
