// Hand-built sensor messages and pipeline items for the pipeline stage tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nimbar_pipeline/pipeline_item.hpp"
#include "nimbar_receiver/receiver_message.hpp"

namespace pipeline_fixtures {

using namespace tamsio::nimbar;
using tamsio::DropReason;

inline constexpr unsigned __int128 kBaseTimeNs = 1'700'000'000'123'456'789ull;
inline constexpr uint32_t kRampNs = 16384;

// A peaks message with a clean peak on every channel: an up-ramp (waveform 0)
// with its beat in the positive half of the spectrum, anything else in the
// negative half, so that an up-ramp and the down-ramp after it give valid
// points about 37 m away on every channel.
inline PeaksRecord peaks(uint16_t ramp_count, uint8_t waveform, uint8_t switch_setting = 0,
                         int16_t beamsteer = 0, uint8_t mirror_dir = 1) {
  PeaksRecord r{};
  r.set_timestamp_ns(kBaseTimeNs + static_cast<unsigned __int128>(ramp_count) * kRampNs);
  r.ramp_count = ramp_count;
  r.laser_waveform = waveform;
  r.beamsteer = beamsteer;
  r.switch_setting = switch_setting;
  r.mirror_dir = mirror_dir;
  for (size_t c = 0; c < kChannels; ++c) {
    const uint16_t bin = static_cast<uint16_t>(waveform == 0 ? 500 + 20 * c : 4096 - 480 - 20 * c);
    PeakEntry& e = r.peaks[c];
    e.nme = 1536;
    e.bin = bin;
    e.power = 40000;
    e.power_left = 10000;
    e.power_right = 20000;
  }
  return r;
}

inline ReceiverMessage up(uint16_t ramp_count, uint8_t switch_setting = 0, int16_t beamsteer = 0) {
  return peaks(ramp_count, 0, switch_setting, beamsteer);
}
inline ReceiverMessage down(uint16_t ramp_count, uint8_t switch_setting = 0, int16_t beamsteer = 0) {
  return peaks(ramp_count, 1, switch_setting, beamsteer);
}

// The same, as the receiver hands them on after their place in the sequence
// had passed.
inline ReceiverMessage late_up(uint16_t ramp_count) { return LatePeaks{peaks(ramp_count, 0)}; }
inline ReceiverMessage late_down(uint16_t ramp_count) { return LatePeaks{peaks(ramp_count, 1)}; }

inline ReceiverMessage heartbeat(uint64_t frame, uint8_t mirror_dir = 1, uint64_t ramps = 0,
                                 uint32_t total_drops_count = 0) {
  HealthRecord h{};
  h.frame = frame;
  h.ramps = ramps;
  h.total_drops_count = total_drops_count;
  h.peaks = peaks(0, 0, 0, 0, mirror_dir);
  return h;
}

// "pair 12", "dropped 2", "boundary 5".
inline std::string describe(const PipelineItem& item) {
  if (const auto* p = std::get_if<PeakPair>(&item)) return fmt::format("pair {}", p->ramp_count);
  if (const auto* d = std::get_if<DroppedRamps>(&item)) return fmt::format("dropped {}", d->count);
  return fmt::format("boundary {}", std::get<FrameBoundary>(item).frame_index);
}

inline std::vector<std::string> describe(const PipelineItems& items) {
  std::vector<std::string> out;
  for (const PipelineItem& item : items) out.push_back(describe(item));
  return out;
}

inline PointSample sample(float range, float radial_velocity, uint16_t azimuth_index, uint8_t elevation_index,
                          DropReason reason = DropReason::Valid) {
  PointSample s{};
  s.range = range;
  s.radial_velocity = radial_velocity;
  s.azimuth = 0.1f;
  s.elevation = -0.05f;
  s.reflectance = range * 3.0f;
  s.snr = range + 1.0f;
  s.azimuth_index = azimuth_index;
  s.elevation_index = elevation_index;
  s.drop_reason = reason;
  return s;
}

// A pair whose eight samples are all invalid (zero power), channel c at
// elevation index c × 32 + switch_setting × 2.
inline PeakPair blank_pair(uint16_t ramp_count, uint8_t switch_setting = 0, uint8_t mirror_dir = 1) {
  PeakPair p;
  p.timestamp_seconds = 1'700'000'000;
  p.timestamp_nanoseconds = static_cast<uint32_t>(ramp_count) * kRampNs;
  p.ramp_count = ramp_count;
  p.mirror_dir = mirror_dir;
  for (size_t c = 0; c < kChannels; ++c) {
    p.samples[c] = sample(0.0f, 0.0f, static_cast<uint16_t>(ramp_count >> 5),
                          static_cast<uint8_t>((c * 32 + switch_setting * 2) % 256),
                          DropReason::InvalidPeakZeroPower);
  }
  return p;
}

// A blank pair except for one valid sample on channel 0.
inline PeakPair one_point_pair(uint16_t ramp_count, float range, float radial_velocity = 0.0f,
                               uint16_t azimuth_index = 0, uint8_t elevation_index = 0) {
  PeakPair p = blank_pair(ramp_count);
  p.samples[0] = sample(range, radial_velocity, azimuth_index, elevation_index);
  return p;
}

inline std::vector<PeakPair> pairs_of(const PipelineItems& items) {
  std::vector<PeakPair> out;
  for (const PipelineItem& item : items) {
    if (const auto* p = std::get_if<PeakPair>(&item)) out.push_back(*p);
  }
  return out;
}

}  // namespace pipeline_fixtures
