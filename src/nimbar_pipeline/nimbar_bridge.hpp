// The frame bridge: the pipeline's first stage. It follows the sensor's frame
// heartbeats (frame counter and scan-mirror direction) and the ramp counter of
// the peaks messages (frame ends, lost, repeated and late ramps), pairs every
// up-ramp with the down-ramp after it and turns each good pair into a PeakPair
// of eight point samples. A peaks message that the receiver marks late is
// late wherever its ramp count points. Among the others, a ramp count that
// goes back a long way starts a new frame; a short step back does so only to
// one of a frame's first ramps. Otherwise the ramp arrived after later ones
// of its frame, or after its frame ended (a heartbeat overtook it): it is
// late. A late ramp changes no frame, direction or drop count and only
// completes a pending pair. Every frame is numbered by the heartbeat that
// opened it; one opened by the ramp counter takes the previous number + 1
// until its heartbeat comes. Irregularities in the stream are logged and
// counted, never raised. Its ramp statistics are logged when it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "nimbar_dsp/dsp_config.hpp"
#include "nimbar_pipeline/moved_from.hpp"
#include "nimbar_pipeline/pipeline_item.hpp"
#include "nimbar_receiver/receiver_message.hpp"

namespace tamsio::nimbar {

// The bridge's ramp statistics. Only the task that runs the bridge writes
// them; any thread may read them at any time (each is a count on its own, so
// relaxed loads suffice). They hold the bridge's final figures once it is gone.
struct RampCounters {
  std::atomic<uint64_t> received{0};    // ramps whose counter followed the previous one
  std::atomic<uint64_t> dropped{0};     // ramps missing from the counter sequence
  std::atomic<uint64_t> duplicated{0};  // ramps that repeated the previous counter
  std::atomic<uint64_t> late{0};        // ramps that arrived after their place in the stream had passed
};

class NimbarBridge {
 public:
  // Builds the point-generation settings from `config`, `bounds` (angles in
  // radians) and the loaded corrections, failing with their validation error.
  // `peaks_per_frame` gives the ramp limit, `discard_first_n_peaks` the
  // discard limit. The bridge waits for its first heartbeat.
  static Result<NimbarBridge> create(const DspConfig& config, const PointBounds& bounds,
                                     const std::optional<VelocityCorrection>& velocity,
                                     const std::optional<ReflectanceScale>& reflectance);

  NimbarBridge(NimbarBridge&&) = default;
  NimbarBridge& operator=(NimbarBridge&&) = delete;
  // Logs "NimbarBridge shutting down" and the ramp statistics.
  ~NimbarBridge();

  // The items for one message, in the order they arise. Never fails.
  PipelineItems process(const ReceiverMessage& message);

  uint32_t frame_index() const { return frame_index_; }
  VelocityDirection direction() const { return settings_.direction; }
  uint64_t ramps_received() const { return counters_->received.load(std::memory_order_relaxed); }
  uint64_t ramps_dropped() const { return counters_->dropped.load(std::memory_order_relaxed); }
  uint64_t duplicate_ramps() const { return counters_->duplicated.load(std::memory_order_relaxed); }
  uint64_t late_ramps() const { return counters_->late.load(std::memory_order_relaxed); }
  // The same counts, shared: they stay readable after the bridge has moved on
  // to the pipeline task and after it is released.
  std::shared_ptr<const RampCounters> counters() const { return counters_; }

 private:
  NimbarBridge(DspSettings settings, std::optional<uint16_t> discard_limit, std::optional<uint16_t> ramp_limit)
      : settings_(std::move(settings)), discard_limit_(discard_limit), ramp_limit_(ramp_limit) {}

  void on_heartbeat(const HealthRecord& heartbeat, PipelineItems& out);
  void end_frame_before_heartbeat(uint64_t heartbeat_frame, PipelineItems& out);
  bool takes_ramp(uint16_t ramp_count) const;
  void on_peaks(const PeaksRecord& peaks, PipelineItems& out);
  bool plausible_frame_start(uint16_t ramp) const;
  bool is_late(uint16_t previous, uint16_t current) const;
  void on_late(const PeaksRecord& peaks, uint16_t previous, PipelineItems& out);
  void on_late_peaks(const PeaksRecord& peaks, PipelineItems& out);
  void end_frame(PipelineItems& out);
  void check_ramp_gap(uint16_t previous, uint16_t current, uint16_t limit, bool current_is_up, PipelineItems& out);
  void pair(const PeaksRecord& up, const PeaksRecord& down, PipelineItems& out) const;

  DspSettings settings_;
  std::optional<uint16_t> discard_limit_;
  std::optional<uint16_t> ramp_limit_;
  bool heartbeat_seen_ = false;
  uint64_t last_heartbeat_frame_ = 0;
  uint32_t frame_index_ = 0;
  bool previous_ramp_seen_ = false;
  uint16_t previous_ramp_ = 0;
  std::optional<PeaksRecord> pending_up_;
  bool frame_just_ended_ = false;
  std::optional<uint16_t> frame_first_ramp_;          // first ramp of the frame in progress
  std::optional<uint16_t> previous_frame_last_ramp_;  // last ramp of the frame before it
  uint32_t messages_since_boundary_ = 0;              // peaks messages since the last frame end
  bool heartbeat_behind_frame_ = false;  // the last heartbeat came after ramps of its own frame
  std::shared_ptr<RampCounters> counters_ = std::make_shared<RampCounters>();
  MovedFromFlag moved_;
};

}  // namespace tamsio::nimbar
