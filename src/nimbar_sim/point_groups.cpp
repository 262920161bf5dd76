/*
 * Builds point-group messages straight from the scene, using the scan geometry, ramp timing and
 * SNR that the peaks stream uses, so no peak synthesis and no faults are involved. create checks
 * the configuration and builds the scene. Each next_frame call then appends one frame of groups
 * and advances the frame position, frame counter, mirror direction and sequence number, which are
 * the state carried from frame to frame. Each group spans eight consecutive ramps, and only their
 * four up-ramps are traced, each on every receive channel.
 */
#include "nimbar_sim/point_groups.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tamsio::nimbar_sim {

Result<PointGroupStream> PointGroupStream::create(const StreamConfig& config) {
  if (auto ok = validate(config.scan); !ok) return Error::wrap("Invalid scan", std::move(ok).error());
  // A group spans eight consecutive ramps (four up/down pairs), so any remainder would leave the
  // last group short.
  if (config.scan.peaks_per_frame % kRampsPerGroup != 0) {
    return Error(fmt::format("peaks_per_frame must be a multiple of 8 for point groups, got {}",
                             config.scan.peaks_per_frame));
  }
  if (!(config.snr > 0) || !(config.snr < 1e9)) {
    return Error(fmt::format("snr must be within (0, 1e9), got {}", config.snr));
  }
  auto scene = make_scene(config.scene);
  if (!scene) return Error::wrap("Invalid scene", std::move(scene).error());
  return PointGroupStream(config, std::move(*scene));
}

PointGroupStream::PointGroupStream(const StreamConfig& config, std::unique_ptr<Scene> scene)
    : config_(config), scene_(std::move(scene)), frame_counter_(config.first_frame),
      mirror_dir_(config.first_mirror_dir ? 1 : 0), sequence_(config.first_sequence) {}

// For example, 6144 ramps per frame give 768 groups.
uint32_t PointGroupStream::groups_per_frame() const { return config_.scan.peaks_per_frame / kRampsPerGroup; }

void PointGroupStream::next_frame(std::vector<PointGroup>& out) {
  const ScanConfig& scan = config_.scan;
  // Time comes from the frame position, not the frame counter. With 6144 ramps per frame, position
  // 1 starts 6144 × 16384 = 100,663,296 ns after start_time_ns.
  const uint64_t frame_time = config_.start_time_ns + frame_position_ * scan.peaks_per_frame * kRampPeriodNs;
  // Line height behind the SNR, as the peaks stream writes it; the reflectance
  // is range² times that height.
  const double height = std::min(config_.snr * config_.peaks.nme / 768.0, 4.0e9 / 1.01);
  const float snr = static_cast<float>(config_.snr);

  for (uint16_t first = 0; first < scan.peaks_per_frame; first = static_cast<uint16_t>(first + kRampsPerGroup)) {
    PointGroup g;
    FrameHeader& h = g.header;
    h.message_type = MessageType::PointGroup;
    h.device_type = DeviceType::Nmb;
    h.proto_version = kCurrentProtoVersion;
    h.frame_index = static_cast<uint32_t>(frame_counter_);
    const uint64_t group_time = frame_time + first * kRampPeriodNs;
    h.timestamp_seconds = static_cast<int64_t>(group_time / 1'000'000'000ULL);
    h.timestamp_nanoseconds = static_cast<int32_t>(group_time % 1'000'000'000ULL);
    // The sequence counts groups, not frames, and wraps at 2^32 as unsigned arithmetic.
    g.info.sequence = sequence_++;

    for (unsigned block = 0; block < 4; ++block) {
      // Only the up-ramp of each pair is used; a group starting at ramp 8 covers up-ramps 8, 10,
      // 12 and 14.
      const uint16_t ramp = static_cast<uint16_t>(first + 2 * block);
      const RampPosition pos = ramp_position(ramp);
      const int16_t beamsteer = beamsteer_for(scan, pos.column, mirror_dir_);
      const float az = azimuth_rad(beamsteer);
      // This is seconds since start_time_ns at this up-ramp, the same time the peaks stream traces
      // the scene at for the pair.
      const double t = static_cast<double>((frame_time - config_.start_time_ns) + ramp * kRampPeriodNs) * 1e-9;
      for (unsigned c = 0; c < nimbar::kChannels; ++c) {
        Point& p = g.points[block * nimbar::kChannels + c];
        const uint8_t l = elevation_index(c, pos.switch_setting);
        const float el = elevation_rad(scan, l);
        // Shifting by 14 multiplies by 16384, the ramp period, giving the up-ramp's offset from
        // the frame start. The largest value is 65534 × 16384 ≈ 1.07e9 ns, which fits in int32.
        p.nanosecs_since_frame = static_cast<int32_t>(static_cast<uint32_t>(ramp) << 14);
        p.set_point_index(pos.column, l);
        const auto ret = scene_->trace(az, el, t);
        if (!ret) {
          // The code point generation gives the zero-power peaks sent instead.
          p.drop_reason = drop_code_of(DropReason::InvalidPeakZeroPower);
          continue;
        }
        // Converts the range from polar to Cartesian in the sensor frame (x ahead, y left, z up),
        // in 32-bit floats.
        const float r = static_cast<float>(ret->range_m);
        p.x = r * std::cos(el) * std::cos(az);
        p.y = r * std::cos(el) * std::sin(az);
        p.z = r * std::sin(el);
        p.radial_vel = static_cast<float>(ret->radial_velocity_mps);
        p.snr_linear = snr;
        p.calibrated_reflectance = r * r * static_cast<float>(height);
        p.drop_reason = kDropCodeValid;
      }
    }
    out.push_back(g);
    ++groups_;
  }
  ++frames_;
  ++frame_position_;
  ++frame_counter_;
  // Each frame reverses the sweep, so the next frame's columns run the other way.
  mirror_dir_ = mirror_dir_ ? 0 : 1;
}

}  // namespace tamsio::nimbar_sim
