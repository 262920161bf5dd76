// The receive task's work on each datagram of the point-group stream: decode
// the PointGroup message, record its arrival timing, count it and the groups
// missing before it, pass it through the optional noise filter, and join the
// groups of one frame index into a frame that is published when the first
// group of another frame arrives. The first frame since creation is never
// published: it is most likely incomplete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "points_client/latest_frame.hpp"
#include "spn/spn.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_proto/point_group.hpp"
#include "timing_tracker/timing_tracker.hpp"

namespace tamsio::points {

inline constexpr const char* kPointsClientLogTarget = "points_client::points_client";

// The most points a frame holds: 1,048,576 (45 times a full 23,040-point
// frame), so that a stream whose frame index never changes cannot grow a
// frame without bound, and every frame still encodes into a message that the
// kit's own reading limits accept.
inline constexpr size_t kMaxFramePoints = size_t{1} << 20;

struct PointsClientOptions {
  bool filter_points = true;    // only valid points (drop code 1) enter frames
  bool use_msg_stamps = false;  // times from the groups' headers instead of the host clock
  bool track_timing = false;    // record latency and interval statistics
};

// What the receive task shares with the client and its callers.
struct PointsClientShared {
  explicit PointsClientShared(bool track_timing);

  LatestFrame latest;
  std::atomic<uint64_t> point_groups_received{0};  // decoded PointGroup messages
  std::atomic<uint64_t> point_groups_dropped{0};   // groups missing from the sequence
  std::atomic<uint64_t> undecodable{0};            // datagrams cut or not a message
  timing::TimingTracker timing;                    // "PointsClient - PointGroup stream"
};

class PointGroupAssembler {
 public:
  PointGroupAssembler(const PointsClientOptions& options, std::optional<spn::SpnFilter> filter,
                      std::shared_ptr<PointsClientShared> shared, size_t max_frame_points = kMaxFramePoints);

  // One datagram, received at `now` (wall clock) and `now_monotonic`. A
  // datagram that was cut to the receive buffer (`truncated`) or does not
  // decode is counted as undecodable and dropped; a message of another type
  // is dropped. Never fails.
  void handle(std::span<const uint8_t> datagram, bool truncated, std::chrono::system_clock::time_point now,
              std::chrono::steady_clock::time_point now_monotonic);

  // Points in the frame under construction.
  size_t pending_points() const { return frame_.points.size(); }

 private:
  // Adds group `g` to the frames; `decoded` is the group decoded in this pass
  // (later than `g` when the noise filter delays the stream).
  void assemble(const PointGroup& g, const PointGroup& decoded, std::chrono::system_clock::time_point now);
  void append_points(const PointGroup& g);

  bool filter_points_;
  bool use_msg_stamps_;
  std::optional<spn::SpnFilter> filter_;
  std::shared_ptr<PointsClientShared> shared_;
  size_t max_frame_points_;

  TamsioFrame frame_;                       // under construction
  std::optional<uint32_t> frame_index_;     // of the frame under construction
  bool publishing_ = false;                 // a frame boundary has passed
  bool frame_full_ = false;                 // the frame under construction reached max_frame_points_
  std::optional<uint32_t> previous_sequence_;
};

}  // namespace tamsio::points
