/*
 * Produces the simulated sensor's datagram stream one frame at a time. Each ramp pair gets a
 * header from the scan geometry and peaks from the scene through peak synthesis; it is then
 * encoded and passed through the FaultInjector into the caller's vector. Peaks of channels whose
 * scene return cannot change are cached per pair and mirror direction, so later frames copy them
 * and re-trace only the moving channels. Call create, then next_frame once per frame, then finish
 * to release whatever the injector still holds. counts() combines the stream's tallies with the
 * injector's.
 */
#include "nimbar_sim/sensor_stream.hpp"

#include <cstring>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar_sim {
namespace {

uint64_t time_of(const nimbar::PeaksRecord& r) { return static_cast<uint64_t>(r.timestamp_ns()); }
}  // namespace

// The checks stop at the first failure and wrap it with the name of the part that failed.
Result<SensorStream> SensorStream::create(const StreamConfig& config) {
  if (auto ok = validate(config.scan); !ok) return Error::wrap("Invalid scan", std::move(ok).error());
  if (auto ok = validate(config.faults); !ok) return Error::wrap("Invalid faults", std::move(ok).error());
  if (config.peaks.nme == 0) return Error("nme must be at least 1");
  if (!(config.snr > 0) || !(config.snr < 1e9)) {
    return Error(fmt::format("snr must be within (0, 1e9), got {}", config.snr));
  }
  auto scene = make_scene(config.scene);
  if (!scene) return Error::wrap("Invalid scene", std::move(scene).error());
  return SensorStream(config, std::move(*scene));
}

// Heartbeats and peaks datagrams both start at first_sequence but count up independently.
SensorStream::SensorStream(const StreamConfig& config, std::unique_ptr<Scene> scene)
    : config_(config), scene_(std::move(scene)), faults_(config.faults), frame_counter_(config.first_frame),
      mirror_dir_(config.first_mirror_dir ? 1 : 0), peaks_sequence_(config.first_sequence),
      heartbeat_sequence_(config.first_sequence) {
  // There is one cache slot per ramp pair for each mirror direction, indexed by ramp_count / 2;
  // 6144 ramps give 3072 slots per direction.
  const size_t pairs = config_.scan.peaks_per_frame / 2;
  cache_[0].resize(pairs);
  cache_[1].resize(pairs);
}

SensorStream::SensorStream(SensorStream&&) noexcept = default;
SensorStream& SensorStream::operator=(SensorStream&&) noexcept = default;
SensorStream::~SensorStream() = default;

const StreamCounts& SensorStream::counts() const {
  // Copies the injector's current fault counts in before returning, so the result also covers
  // faults applied since the last call.
  counts_.faults = faults_.counts();
  return counts_;
}

std::optional<SceneReturn> SensorStream::truth(const nimbar::PeaksRecord& up, unsigned channel) const {
  const double az = azimuth_rad(up.beamsteer);
  const double el = elevation_rad(config_.scan, elevation_index(channel, up.switch_setting));
  // Derives angles and time from the up-ramp record the same way render_peaks does from the
  // up-ramp time, so it traces the same ray.
  const double t = (static_cast<double>(time_of(up)) - static_cast<double>(config_.start_time_ns)) * 1e-9;
  return scene_->trace(az, el, t);
}

// Writes the peaks of one channel; false when the scene's return there has
// no representable beat frequencies (the channel then shows no peak).
bool SensorStream::render_channel(unsigned c, double az, double t, RampPair& pair) {
  const double el = elevation_rad(config_.scan, elevation_index(c, pair.up.switch_setting));
  std::optional<PeakPair> peaks;
  // A ray that hits nothing still counts as representable; only a return that synthesize_pair
  // rejects makes this false.
  bool representable = true;
  if (auto ret = scene_->trace(az, el, t)) {
    peaks = synthesize_pair(ret->range_m, ret->radial_velocity_mps, config_.snr, config_.scan.iq_mask[c],
                            config_.scan.bandwidth_hz, config_.peaks);
    representable = peaks.has_value();
  }
  pair.up.peaks[c] = peaks ? peaks->up : no_peak(config_.peaks);
  pair.down.peaks[c] = peaks ? peaks->down : no_peak(config_.peaks);
  return representable;
}

void SensorStream::render_peaks(uint16_t ramp_count, uint8_t mirror_dir, uint64_t up_time_ns,
                                RampPair& pair) {
  // Beam steering and switch setting depend only on the ramp count and mirror direction, so a slot
  // always stands for the same rays.
  CachedPeaks& cached = cache_[mirror_dir ? 1 : 0][ramp_count / 2];
  const double az = azimuth_rad(pair.up.beamsteer);
  const double t = (static_cast<double>(up_time_ns) - static_cast<double>(config_.start_time_ns)) * 1e-9;
  if (cached.filled) {
    std::memcpy(pair.up.peaks, cached.up, sizeof cached.up);
    std::memcpy(pair.down.peaks, cached.down, sizeof cached.down);
    // The static channels' failures are added again from the cache, so each frame's tally matches
    // a full render.
    counts_.unrepresentable += cached.unrepresentable;
    for (unsigned c = 0; c < nimbar::kChannels; ++c) {
      // Moving channels overwrite the copied entries with peaks for the current time.
      if ((cached.moving >> c) & 1u) counts_.unrepresentable += render_channel(c, az, t, pair) ? 0 : 1;
    }
    return;
  }
  cached.moving = 0;
  cached.unrepresentable = 0;
  for (unsigned c = 0; c < nimbar::kChannels; ++c) {
    const double el = elevation_rad(config_.scan, elevation_index(c, pair.up.switch_setting));
    const bool fixed = scene_->is_static(az, el);
    const bool ok = render_channel(c, az, t, pair);
    // The running tally takes every channel, but the cached count takes only static ones, since
    // moving channels are re-counted each time they are re-traced.
    if (!ok) ++counts_.unrepresentable;
    if (fixed) {
      cached.unrepresentable += ok ? 0 : 1;
    } else {
      // One bit per channel marks it for re-tracing on later frames.
      cached.moving |= static_cast<uint8_t>(1u << c);
    }
  }
  std::memcpy(cached.up, pair.up.peaks, sizeof cached.up);
  std::memcpy(cached.down, pair.down.peaks, sizeof cached.down);
  cached.filled = true;
}

RampPair SensorStream::render_pair(uint16_t ramp_count, uint8_t mirror_dir, uint64_t frame_time_ns) {
  const RampPosition pos = ramp_position(ramp_count);
  RampPair pair{};
  const int16_t beamsteer = beamsteer_for(config_.scan, pos.column, mirror_dir);
  // The down-ramp follows one period after the up-ramp, with count ramp_count + 1. Both share the
  // beam steering, switch setting and mirror direction.
  const uint64_t up_time = frame_time_ns + ramp_count * kRampPeriodNs;
  auto header = [&](nimbar::PeaksRecord& r, uint16_t count, uint8_t waveform, uint64_t time) {
    r.set_timestamp_ns(time);
    r.ramp_count = count;
    r.laser_waveform = waveform;
    r.beamsteer = beamsteer;
    r.switch_setting = pos.switch_setting;
    r.mirror_dir = mirror_dir;
  };
  header(pair.up, ramp_count, 0, up_time);
  header(pair.down, static_cast<uint16_t>(ramp_count + 1), 1, up_time + kRampPeriodNs);
  // Peaks traced at the up-ramp's time serve both ramps of the pair.
  render_peaks(ramp_count, mirror_dir, up_time, pair);
  return pair;
}

void SensorStream::next_frame(std::vector<Datagram>& out) {
  // A restart resets the sensor-side counters and the mirror direction but not frame_position_, so
  // time and slot numbers keep running. The restart is counted among the faults.
  if (config_.restart_at && *config_.restart_at == frame_position_) {
    TLOG_INFO(kSensorStreamLogTarget, "Sensor restart at frame position {}: frame counter {} -> {}", frame_position_,
              frame_counter_, config_.restart_frame);
    frame_counter_ = config_.restart_frame;
    peaks_sequence_ = 0;
    heartbeat_sequence_ = 0;
    mirror_dir_ = config_.first_mirror_dir ? 1 : 0;
    sensor_ramps_ = 0;
    ++faults_.counts().restarts;
  }
  const uint16_t ppf = config_.scan.peaks_per_frame;
  // This is the slot of the frame's first ramp over the whole run; with 6144 ramps per frame,
  // position 2 starts at slot 12288.
  const uint64_t first_slot = frame_position_ * ppf;
  const uint64_t frame_time = config_.start_time_ns + first_slot * kRampPeriodNs;
  const size_t before = out.size();

  for (uint16_t r = 0; r < ppf; r = static_cast<uint16_t>(r + 2)) {
    const RampPair pair = render_pair(r, mirror_dir_, frame_time);
    // The first up-ramp travels inside the heartbeat. Before faults, each frame therefore gives
    // one heartbeat and ppf − 1 peaks datagrams, for example 6143 for 6144 ramps.
    if (r == 0) {
      nimbar::HealthRecord hb{};
      hb.frame = frame_counter_;
      // This is the number of ramps sent before this frame, reset to 0 by a restart.
      hb.ramps = sensor_ramps_;
      hb.peaks = pair.up;
      faults_.apply(encode_heartbeat(heartbeat_sequence_++, hb, first_slot), frame_position_, out);
    } else {
      faults_.apply(encode_peaks(peaks_sequence_++, pair.up, first_slot + r), frame_position_, out);
    }
    faults_.apply(encode_peaks(peaks_sequence_++, pair.down, first_slot + r + 1), frame_position_, out);
  }

  // Counts what the injector actually emitted after loss and duplication, including a datagram
  // held over from the previous frame. A datagram still held is counted when it goes out.
  for (size_t i = before; i < out.size(); ++i) {
    if (out[i].kind == DatagramKind::Heartbeat) {
      ++counts_.heartbeats_sent;
    } else {
      ++counts_.peaks_sent;
    }
  }
  ++counts_.frames;
  ++frame_position_;
  ++frame_counter_;
  sensor_ramps_ += ppf;
  mirror_dir_ = mirror_dir_ ? 0 : 1;
}

void SensorStream::finish(std::vector<Datagram>& out) {
  const size_t before = out.size();
  faults_.flush(out);
  // Anything flushed is counted as a peaks datagram, the kind that reordering holds back.
  counts_.peaks_sent += out.size() - before;
}

}  // namespace tamsio::nimbar_sim
