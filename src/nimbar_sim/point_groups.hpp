// The same scan as the peaks stream, already turned into points the way the
// host's point generation and frame assembly would, in groups of 32 points:
// four ramp pairs (blocks) of eight receive channels each. This is what a
// sensor that processes its own points sends as point-group messages; a group
// here is the kit's PointGroup, and encode_point_group turns it into one
// datagram.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "nimbar_sim/sensor_stream.hpp"
#include "tamsio_proto/point_group.hpp"

namespace tamsio::nimbar_sim {

inline constexpr uint16_t kRampsPerGroup = 8;  // four up/down pairs

class PointGroupStream {
 public:
  // Uses the scene, scan, snr, first_frame, first_mirror_dir, start_time_ns
  // and first_sequence of `config`; peaks_per_frame must be a multiple of 8.
  // Faults do not apply to point groups.
  static Result<PointGroupStream> create(const StreamConfig& config);

  // Appends the groups of the next frame. Headers carry message type
  // PointGroup, device type Nmb, serial 0, the current protocol version, the
  // time of the group's first up-ramp and the frame counter (low 32 bits) as
  // `frame_index`; `info.sequence` counts up by one per group. Points are
  // valid, or carry drop code 2 on a channel without a return.
  void next_frame(std::vector<PointGroup>& out);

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
