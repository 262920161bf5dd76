#include "nimbar_pipeline/nimbar_bridge.hpp"

#include <string_view>
#include <utility>

#include "common/counter_report.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// A frame starts at one of its first few ramps (after the discarded ones); a
// short step back to anything else is a late ramp, not a new frame.
constexpr uint16_t kFrameStartRamps = 4;
// How far, in ramps and in messages, a late ramp is looked for: well beyond
// what the receiver's reorder window lets through out of order.
constexpr uint32_t kLateReach = 32;

// Counters have one writer, the bridge's task: a plain load and store is enough.
void add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The direction a heartbeat's embedded mirror_dir announces.
VelocityDirection announced_direction(uint8_t mirror_dir) {
  return mirror_dir == 0 ? VelocityDirection::Reverse : VelocityDirection::Forward;
}

std::string_view direction_name(VelocityDirection d) {
  switch (d) {
    case VelocityDirection::Forward: return "forward";
    case VelocityDirection::Reverse: return "reverse";
    case VelocityDirection::Disabled: return "disabled";
  }
  return "disabled";
}

// Names of the reasons a pair of ramps can fail with.
std::string_view pair_reason_name(DropReason reason) {
  switch (reason) {
    case DropReason::LaserWaveformMismatch: return "LaserWaveformMismatch";
    case DropReason::RampCountMismatch: return "RampCountMismatch";
    case DropReason::SwitchSettingMismatch: return "SwitchSettingMismatch";
    case DropReason::BeamsteerMismatch: return "BeamsteerMismatch";
    default: return "Unknown";
  }
}

}  // namespace

Result<NimbarBridge> NimbarBridge::create(const DspConfig& config, const PointBounds& bounds,
                                          const std::optional<VelocityCorrection>& velocity,
                                          const std::optional<ReflectanceScale>& reflectance) {
  auto settings = DspSettings::create(config, bounds, velocity, reflectance);
  if (!settings) return std::move(settings).error();
  std::optional<uint16_t> ramp_limit;
  if (config.peaks_per_frame) ramp_limit = static_cast<uint16_t>(*config.peaks_per_frame - 1);
  return NimbarBridge(std::move(*settings), config.discard_first_n_peaks, ramp_limit);
}

NimbarBridge::~NimbarBridge() {
  if (moved_.moved_from()) return;
  const uint64_t received = ramps_received();
  const uint64_t dropped = ramps_dropped();
  const uint64_t total = dropped + received;
  TLOG_INFO(kNimbarBridgeLogTarget, "NimbarBridge shutting down");
  TLOG_INFO(kNimbarBridgeLogTarget, "Total received ramps: {}", received);
  log::report_counter(kNimbarBridgeLogTarget, {.label = "Dropped ramps detected",
                                               .none = "No dropped ramps detected",
                                               .count = dropped,
                                               .out_of = total,
                                               .percent = log::share_of(dropped, total) * 100.0f});
  log::report_counter(kNimbarBridgeLogTarget, {.label = "Duplicate ramps", .none = "No duplicate ramps", .count = duplicate_ramps()});
  log::report_counter(kNimbarBridgeLogTarget, {.label = "Late ramps", .none = "No late ramps", .count = late_ramps()});
}

PipelineItems NimbarBridge::process(const ReceiverMessage& message) {
  PipelineItems out;
  if (const auto* peaks = std::get_if<PeaksRecord>(&message)) {
    on_peaks(*peaks, out);
  } else if (const auto* late = std::get_if<LatePeaks>(&message)) {
    on_late_peaks(late->record, out);
  } else {
    on_heartbeat(std::get<HealthRecord>(message), out);
  }
  return out;
}

void NimbarBridge::on_heartbeat(const HealthRecord& h, PipelineItems& out) {
  const uint64_t frame = h.frame;
  const uint8_t mirror_dir = h.peaks.mirror_dir;
  const VelocityDirection announced = announced_direction(mirror_dir);
  const bool correcting = settings_.direction != VelocityDirection::Disabled;

  if (!heartbeat_seen_) {
    TLOG_INFO(kNimbarBridgeLogTarget, "Received first heartbeat - starting point processing");
    frame_index_ = static_cast<uint32_t>(frame);
    if (correcting) {
      settings_.direction = announced;
      TLOG_INFO(kNimbarBridgeLogTarget, "Velocity correction direction initialized on frame {}: {}", frame,
                direction_name(announced));
    }
  } else if (frame == last_heartbeat_frame_) {
    TLOG_WARN(kNimbarBridgeLogTarget, "Received duplicate heartbeat for frame {}", frame);
    return;
  } else if (frame < last_heartbeat_frame_) {
    heartbeat_behind_frame_ = false;
    end_frame_before_heartbeat(frame, out);
    TLOG_WARN(kNimbarBridgeLogTarget, "Heartbeat went backwards. Resyncing frame_index {} -> {}", frame_index_, frame);
    frame_index_ = static_cast<uint32_t>(frame);
    // The sensor started again: its ramp counter too.
    previous_ramp_seen_ = false;
    previous_frame_last_ramp_.reset();
    if (correcting) {
      settings_.direction = announced;
      TLOG_DEBUG(kNimbarBridgeLogTarget, "Velocity correction direction resynced on stream reset");
    }
  } else {
    const uint64_t last = last_heartbeat_frame_;
    if (frame > last + 1) {
      TLOG_WARN(kNimbarBridgeLogTarget, "Missed {} heartbeat(s): expected frame {}, got {}", frame - last - 1, last + 1, frame);
    }
    // A heartbeat that finds its frame opened by the ramp counter a few
    // ramps ago, at one of a frame's first ramps, was overtaken by them: it
    // belongs to that frame, and its embedded ramp, if below the frame's
    // first, is late.
    heartbeat_behind_frame_ = frame == static_cast<uint64_t>(frame_index_) && previous_ramp_seen_ &&
                              !frame_just_ended_ && messages_since_boundary_ < kLateReach && frame_first_ramp_ &&
                              plausible_frame_start(*frame_first_ramp_);
    end_frame_before_heartbeat(frame, out);
    if (frame != static_cast<uint64_t>(frame_index_)) {
      TLOG_WARN(kNimbarBridgeLogTarget, "Frame count mismatch in latest heartbeat: Resyncing frame index {} -> {}", frame_index_,
                frame);
      frame_index_ = static_cast<uint32_t>(frame);
    }
    if (correcting && settings_.direction != announced) {
      TLOG_WARN(kNimbarBridgeLogTarget, "Velocity correction direction mismatch! Expected {}, heartbeat says {}. Resyncing.",
                direction_name(settings_.direction), direction_name(announced));
      settings_.direction = announced;
    }
  }

  heartbeat_seen_ = true;
  last_heartbeat_frame_ = frame;
  TLOG_DEBUG(kNimbarBridgeLogTarget, "Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}", frame,
             static_cast<uint64_t>(h.ramps), static_cast<uint32_t>(h.total_drops_count), mirror_dir);
}

// Whether a peaks message with ramp count `r` is looked at at all: not
// before the first heartbeat, below the discard limit, or at u16::MAX.
bool NimbarBridge::takes_ramp(uint16_t r) const {
  if (!heartbeat_seen_) return false;
  if (discard_limit_ && r < *discard_limit_) return false;
  if (r == 0xFFFF) {
    TLOG_WARN(kNimbarBridgeLogTarget, "Ramp count hit u16::MAX - discarding message");
    return false;
  }
  return true;
}

void NimbarBridge::on_peaks(const PeaksRecord& p, PipelineItems& out) {
  if (!takes_ramp(p.ramp_count)) return;
  const uint16_t r = p.ramp_count;

  const bool after_late_heartbeat = std::exchange(heartbeat_behind_frame_, false);
  if (previous_ramp_seen_) {
    const uint16_t q = previous_ramp_;
    const bool before_its_frame = after_late_heartbeat && frame_first_ramp_ && r < *frame_first_ramp_;
    if (before_its_frame || is_late(q, r)) {
      on_late(p, q, out);
      return;
    }
    if (r < q && !frame_just_ended_) {
      TLOG_DEBUG(kNimbarBridgeLogTarget, "Frame boundary detected (rollover fallback): ramp {} -> {}", q, r);
      end_frame(out);
    }
    if (ramp_limit_) check_ramp_gap(q, r, *ramp_limit_, p.laser_waveform == 0, out);
  }
  frame_just_ended_ = false;
  previous_ramp_seen_ = true;
  previous_ramp_ = r;
  if (!frame_first_ramp_) frame_first_ramp_ = r;
  if (messages_since_boundary_ < kLateReach) ++messages_since_boundary_;

  switch (p.laser_waveform) {
    case 0:
      pending_up_ = p;
      return;
    case 1:
      if (!pending_up_) return;
      pair(*pending_up_, p, out);
      pending_up_.reset();
      if (ramp_limit_ && r == *ramp_limit_) {
        TLOG_DEBUG(kNimbarBridgeLogTarget, "EOF emitted at max ramp count: {}", r);
        frame_just_ended_ = true;
        end_frame(out);
      }
      return;
    default:
      TLOG_WARN(kNimbarBridgeLogTarget, "Received peak - not identified as valid up or down ramp");
      return;
  }
}

bool NimbarBridge::plausible_frame_start(uint16_t r) const {
  const uint32_t first = discard_limit_ ? *discard_limit_ : 0;
  return r < first + kFrameStartRamps;
}

// Previous ramp q, current ramp r. A short step back (within the reach of
// reordering) is a late ramp, unless r is one of a frame's first few ramps
// and no higher than where the frame in progress began (frames of a few
// ramps, or right after a frame end). A long step back is a new frame, as a
// rollover always was: its first ramps may have been lost with its
// heartbeat. Going forward just after a frame end, a ramp far ahead of the
// new frame's first ones and near the old frame's last ramp belongs to the
// old frame: late as well. That test looks only at the first messages of a
// frame, so a run of real losses cannot keep a frame from its ramps for long.
bool NimbarBridge::is_late(uint16_t q, uint16_t r) const {
  if (r < q) {
    if (uint32_t{q} - r > kLateReach) return false;
    if (!plausible_frame_start(r)) return true;
    if (frame_just_ended_) return false;
    return frame_first_ramp_ && r > *frame_first_ramp_;
  }
  if (r == q || !previous_frame_last_ramp_ || messages_since_boundary_ >= kLateReach) return false;
  if (frame_just_ended_) return true;  // the old frame going on after its end
  const uint32_t old_end = *previous_frame_last_ramp_;
  return uint32_t{r} - q > kLateReach && uint32_t{r} + kLateReach > old_end && r < old_end + kLateReach;
}

// A late ramp changes no frame, direction, previous ramp or drop count. A
// down-ramp still completes its pair if its up-ramp is the pending one;
// anything else is counted late and dropped.
void NimbarBridge::on_late(const PeaksRecord& p, uint16_t q, PipelineItems& out) {
  const uint16_t r = p.ramp_count;
  if (messages_since_boundary_ < kLateReach) ++messages_since_boundary_;
  if (p.laser_waveform == 1 && pending_up_ && static_cast<uint16_t>(pending_up_->ramp_count + 1) == r) {
    pair(*pending_up_, p, out);
    pending_up_.reset();
    return;
  }
  add(counters_->late, 1);
  TLOG_WARN(kNimbarBridgeLogTarget, "Late ramp count: {} -> {}", q, r);
}

// A peaks message that the receiver handed on after its place in the
// sequence had passed never takes part in the rollover test: it is late
// wherever its ramp count points, or a repeat of the previous ramp.
void NimbarBridge::on_late_peaks(const PeaksRecord& p, PipelineItems& out) {
  if (!takes_ramp(p.ramp_count)) return;
  const uint16_t r = p.ramp_count;
  if (previous_ramp_seen_ && r == previous_ramp_) {
    if (ramp_limit_ && previous_ramp_ <= *ramp_limit_) {
      add(counters_->duplicated, 1);
      TLOG_WARN(kNimbarBridgeLogTarget, "Duplicate ramp count: {} -> {}", previous_ramp_, r);
    }
    return;
  }
  on_late(p, previous_ramp_, out);
}

// A heartbeat opens the sensor's next frame, and the receiver delivers it
// before the ramp that follows it, so the frame still in progress ends here,
// under its own index and with its own direction, before the heartbeat's
// frame number and direction are taken. A frame that the ramp counter already
// ended (ramp limit, or a rollover that opened the heartbeat's frame) is not
// ended twice. The ramp after the heartbeat then opens the new frame without
// counting as a rollover.
//
// A frame that the ramp counter opened took the previous index + 1. When the
// heartbeat with that number comes just after the frame's first ramps, it
// belongs to that frame, which goes on. Otherwise the counter opened the
// frame before its time: it ends here under the number it took, and the
// heartbeat opens its own frame, so no shift outlives it.
void NimbarBridge::end_frame_before_heartbeat(uint64_t heartbeat_frame, PipelineItems& out) {
  const bool frame_has_ramps = previous_ramp_seen_ && !frame_just_ended_;
  if (!frame_has_ramps) return;
  if (heartbeat_frame == static_cast<uint64_t>(frame_index_) && heartbeat_behind_frame_) return;
  TLOG_DEBUG(kNimbarBridgeLogTarget, "Frame boundary detected (heartbeat): frame {} ends before frame {}", frame_index_,
             heartbeat_frame);
  end_frame(out);
  frame_just_ended_ = true;
}

void NimbarBridge::end_frame(PipelineItems& out) {
  switch (settings_.direction) {
    case VelocityDirection::Forward: settings_.direction = VelocityDirection::Reverse; break;
    case VelocityDirection::Reverse: settings_.direction = VelocityDirection::Forward; break;
    case VelocityDirection::Disabled: break;
  }
  out.push_back(FrameBoundary{frame_index_});
  ++frame_index_;
  pending_up_.reset();
  previous_frame_last_ramp_ = previous_ramp_seen_ ? std::optional<uint16_t>(previous_ramp_) : std::nullopt;
  frame_first_ramp_.reset();
  messages_since_boundary_ = 0;
}

void NimbarBridge::check_ramp_gap(uint16_t q, uint16_t r, uint16_t m, bool current_is_up, PipelineItems& out) {
  if (m < q) {
    TLOG_WARN(kNimbarBridgeLogTarget, "Invalid ramp count values: {} -> {}, max={} - {}", q, r, m,
              fmt::format("previous value {} exceeds max {}", q, m));
    return;
  }
  if (r > m) {
    TLOG_WARN(kNimbarBridgeLogTarget, "Invalid ramp count values: {} -> {}, max={} - {}", q, r, m,
              fmt::format("current value {} exceeds max {}", r, m));
    return;
  }
  if (r == q) {
    add(counters_->duplicated, 1);
    TLOG_WARN(kNimbarBridgeLogTarget, "Duplicate ramp count: {} -> {}", q, r);
    return;
  }
  // Wider than 16 bits: after a wrap the gap can exceed 65535 ramps.
  const uint32_t missing = r > q ? uint32_t{r} - q - 1 : uint32_t{m} - q + r;
  add(counters_->received, 1);
  if (missing == 0) return;
  add(counters_->dropped, missing);
  TLOG_WARN(kNimbarBridgeLogTarget, "Ramp drop detected: {} -> {} ({} dropped)", q, r, missing);

  uint32_t pairs;
  if (missing == 1) {
    pairs = 1;
  } else {
    const bool odd = (missing % 2) == 1;
    pairs = current_is_up == odd ? missing / 2 + 1 : (missing + 1) / 2;
  }
  out.push_back(DroppedRamps{static_cast<uint16_t>(pairs)});
}

void NimbarBridge::pair(const PeaksRecord& u, const PeaksRecord& p, PipelineItems& out) const {
  std::optional<DropReason> failure;
  if (u.laser_waveform != 0) {
    failure = DropReason::LaserWaveformMismatch;
  } else if (p.ramp_count != static_cast<uint16_t>(u.ramp_count + 1)) {
    failure = DropReason::RampCountMismatch;
  } else if (p.switch_setting != u.switch_setting) {
    failure = DropReason::SwitchSettingMismatch;
  } else if (p.beamsteer != u.beamsteer) {
    failure = DropReason::BeamsteerMismatch;
  }
  if (failure) {
    TLOG_WARN(kNimbarBridgeLogTarget, "Cannot pair peaks: ramps {} and {} due to {}", static_cast<uint16_t>(u.ramp_count),
              static_cast<uint16_t>(p.ramp_count), pair_reason_name(*failure));
    return;
  }
  const unsigned __int128 t = u.timestamp_ns();
  PeakPair pp;
  pp.samples = generate(u, p, settings_);
  pp.timestamp_seconds = static_cast<uint64_t>(t / kNanosPerSecond);
  pp.timestamp_nanoseconds = static_cast<uint32_t>(t % kNanosPerSecond);
  pp.ramp_count = u.ramp_count;
  pp.mirror_dir = u.mirror_dir;
  out.push_back(pp);
}

}  // namespace tamsio::nimbar
