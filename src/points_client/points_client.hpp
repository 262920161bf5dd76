// PointsClient: receives a stream of point groups that a sensor has already
// processed into points (one PointGroup message per UDP datagram, unicast or
// multicast), optionally removes single-point noise, joins the groups of one
// frame index into frames and keeps the newest finished frame until the caller
// collects it. One receive task on the caller's runtime does the work; the
// caller collects from any thread. A client runs from creation until it is
// destroyed; the newest frame it offers is always one frame behind the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "points_client/group_assembler.hpp"
#include "spn/spn.hpp"
#include "tamsio_proto/frame.hpp"
#include "udp_base/udp_config.hpp"

namespace tamsio::points {

// The counters of a client; a snapshot, safe to take while it runs.
struct PointsClientStats {
  uint64_t frames_read = 0;             // frames collected by the caller
  uint64_t frames_dropped = 0;          // frames replaced before they were collected
  uint64_t point_groups_received = 0;   // PointGroup messages decoded
  uint64_t point_groups_dropped = 0;    // groups missing from the sequence
  uint64_t undecodable = 0;             // datagrams cut to the receive buffer or not a message
  uint64_t foreign_datagrams = 0;       // dropped: not sent by the receiver's configured source
};

class PointsClient {
 public:
  // Bytes of one receive slot: the largest UDP payload over IPv4 (65,507),
  // rounded up to whole 8-byte words so that every slot of a burst starts
  // aligned for the message reader. A longer datagram (possible over IPv6) is
  // cut, counted as undecodable and never decoded.
  static constexpr size_t kRecvSlotBytes = 65'512;

  // Opens the receiver, moves it onto `runtime`, creates the timing tracker
  // ("PointsClient - PointGroup stream", enabled by `track_timing`) and spawns
  // the receive task there. `filter` is the noise filter, or none. Gives the
  // receiver's error when it cannot be opened or converted (nothing is left
  // open then).
  static Result<std::unique_ptr<PointsClient>> create(rt::Runtime& runtime, const udp::UdpReceiverConfig& receiver,
                                                      const PointsClientOptions& options,
                                                      std::optional<spn::SpnFilter> filter);

  // Logs "PointsClient shutting down" and the summary, then cancels the
  // receive task without waiting for it; the task stops at its next
  // suspension point (within a bounded time even while datagrams keep
  // coming), closes its receiver and drops what was not published.
  ~PointsClient();
  PointsClient(const PointsClient&) = delete;
  PointsClient& operator=(const PointsClient&) = delete;

  // Encodes the newest uncollected frame into `buffer` and gives the byte
  // count; nothing when no new frame waits or it does not fit (then it is
  // logged, told in `error` when given, and the frame stays available). Any
  // thread, any rate.
  std::optional<size_t> move_latest_into(std::span<uint8_t> buffer, std::string* error = nullptr) {
    return shared_->latest.move_latest_into(buffer, error);
  }

  // A copy of the newest uncollected frame, or nothing. Any thread, any rate.
  std::optional<TamsioFrame> copy_latest() { return shared_->latest.copy_latest(); }

  PointsClientStats stats() const;
  const timing::TimingTracker& timing() const { return shared_->timing; }
  const rt::TaskHandle& task() const { return task_; }

 private:
  PointsClient(std::shared_ptr<PointsClientShared> shared, rt::TaskHandle task,
               std::shared_ptr<const std::atomic<uint64_t>> foreign)
      : shared_(std::move(shared)), foreign_(std::move(foreign)), task_(std::move(task)) {}

  std::shared_ptr<PointsClientShared> shared_;
  std::shared_ptr<const std::atomic<uint64_t>> foreign_;  // the socket's count of datagrams from other senders
  rt::TaskHandle task_;
};

}  // namespace tamsio::points
