// The same scan as the peaks stream, already turned into points the way the
// host's point generation and frame assembly would, in groups of 32 points:
// four ramp pairs (blocks) of eight receive channels each. This is what a
// sensor that processes its own points sends as point-group messages; the
// message encoding is a separate last step (the frame codec), so a group here
// is a plain value holding every field the message carries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "nimbar_sim/sensor_stream.hpp"

namespace tamsio::nimbar_sim {

inline constexpr size_t kPointsPerGroup = 32;
inline constexpr uint16_t kRampsPerGroup = 8;  // four up/down pairs

// One point, field for field the kit's point record.
struct SimPoint {
  int32_t nanosecs_since_frame = 0;
  uint32_t point_index = 0;  // elevation index | azimuth index << 12
  float x = 0, y = 0, z = 0;
  float radial_vel = 0;
  float snr_linear = 0;
  float calibrated_reflectance = 0;
  float noise_mean_estimate = 0;
  float min_ramp_snr = 0;
  uint16_t drop_code = 0;  // 1 valid; 2 for a channel without a return
};

struct SimVersion {
  uint8_t kind = 1;   // Proto
  uint8_t stage = 5;  // release
  uint8_t major = 0, minor = 2, patch = 2;
};

struct SimPointGroup {
  // Header
  uint16_t message_type = 1;  // PointGroup
  int8_t device_type = 3;     // Nimbar sensor
  uint16_t device_serial = 0;
  uint32_t frame_index = 0;
  int64_t timestamp_seconds = 0;  // time of the group's first up-ramp
  int32_t timestamp_nanoseconds = 0;
  SimVersion proto_version;
  // Info
  uint32_t sequence = 0;  // running group number
  // block b holds points [8b, 8b + 8), channel k at 8b + k
  std::array<SimPoint, kPointsPerGroup> points{};
};

class PointGroupStream {
 public:
  // Uses the scene, scan, snr, first_frame, first_mirror_dir, start_time_ns
  // and first_sequence of `config`; peaks_per_frame must be a multiple of 8.
  // Faults do not apply to point groups.
  static Result<PointGroupStream> create(const StreamConfig& config);

  // Appends the groups of the next frame; `frame_index` is the frame counter
  // (low 32 bits) and `sequence` counts up by one per group.
  void next_frame(std::vector<SimPointGroup>& out);

  uint32_t groups_per_frame() const;
  uint64_t groups_sent() const { return groups_; }
  uint64_t frames() const { return frames_; }

 private:
  PointGroupStream(const StreamConfig& config, std::unique_ptr<Scene> scene);

  StreamConfig config_;
  std::unique_ptr<Scene> scene_;
  uint64_t frame_position_ = 0;
  uint64_t frame_counter_;
  uint8_t mirror_dir_;
  uint32_t sequence_;
  uint64_t groups_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace tamsio::nimbar_sim
