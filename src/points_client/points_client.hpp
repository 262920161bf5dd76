// PointsClient: receives a stream of point groups that a sensor has already
// processed into points (one PointGroup message per UDP datagram, unicast or
// multicast), optionally removes single-point noise, joins the groups of one
// frame index into frames and keeps the newest finished frame until the caller
// collects it. One receive task on the caller's runtime does the work; the
// caller collects from any thread. A client runs from creation until it is
// destroyed; the newest frame it offers is always one frame behind the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "common/log.hpp"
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

// While it lives, the console shutdown signals (SIGINT, SIGQUIT, SIGHUP,
// SIGTERM) are a client's: the first one is logged and ends every wait of the
// client, now and later (LatestFrame::end_waits), instead of reaching the
// handler installed before. Its end gives the signals back to that handler.
class ConsoleWatch {
 public:
  explicit ConsoleWatch(rt::TaskHandle listener) : listener_(std::move(listener)) {}
  // Ends the listener and waits (bounded) until it has given the signals back.
  ~ConsoleWatch();
  ConsoleWatch(ConsoleWatch&&) = default;
  ConsoleWatch& operator=(ConsoleWatch&&) = delete;
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;

 private:
  rt::TaskHandle listener_;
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

  // The waiting side of the hand-over: a buffer too small logged at
  // `too_small_level`, a message built by latest_message_size() reused.
  LatestFrame::Collection collect_into(std::span<uint8_t> buffer, log::Level too_small_level) {
    return shared_->latest.collect_into(buffer, too_small_level);
  }
  // Bytes of the newest uncollected frame's message, built and kept for its
  // collection; nothing when no new frame waits.
  Result<std::optional<size_t>> latest_message_size() { return shared_->latest.message_size(); }

  // Sleeps until an uncollected frame waits (true), `deadline` passes (none:
  // no limit) or a console shutdown is requested during the wait (false).
  // After such a request every wait gives false at once; collection goes on.
  // The signals are the client's during the wait only (ConsoleWatch); a frame
  // already waiting, or a deadline already passed, takes none of them. Any
  // thread; not on a thread of the client's runtime.
  bool wait_for_frame(std::optional<std::chrono::steady_clock::time_point> deadline);
  // True when a frame waits and no console shutdown ended the waits.
  bool frame_ready() const;
  // Takes the console shutdown signals for the client's waits until the
  // result ends; for a caller that waits in steps (wait_until_step).
  ConsoleWatch watch_console();
  // One step of a wait: sleeps until a frame waits, the waits are ended or
  // `until` passes. True when a frame waits and the waits were not ended.
  bool wait_until_step(std::optional<std::chrono::steady_clock::time_point> until) const {
    return shared_->latest.wait_for_uncollected(until);
  }
  // Wakes every wait and makes every later one give false at once (the
  // console shutdown does this too). Idempotent.
  void end_waits() { shared_->latest.end_waits(); }
  bool waits_ended() const { return shared_->latest.waits_ended(); }

  // Cancels the receive task and waits (bounded) until it has ended: nothing
  // is received or counted any more, so stats() from then on equals the
  // summary that destruction logs. Not on a thread of the client's runtime.
  void stop_receiving();

  PointsClientStats stats() const;
  const timing::TimingTracker& timing() const { return shared_->timing; }
  const rt::TaskHandle& task() const { return task_; }

 private:
  PointsClient(rt::Runtime& runtime, std::shared_ptr<PointsClientShared> shared, rt::TaskHandle task,
               std::shared_ptr<const std::atomic<uint64_t>> foreign)
      : runtime_(&runtime), shared_(std::move(shared)), foreign_(std::move(foreign)), task_(std::move(task)) {}

  rt::Runtime* runtime_;  // the runtime the client was created on; it outlives the client
  std::shared_ptr<PointsClientShared> shared_;
  std::shared_ptr<const std::atomic<uint64_t>> foreign_;  // the socket's count of datagrams from other senders
  rt::TaskHandle task_;
};

}  // namespace tamsio::points
