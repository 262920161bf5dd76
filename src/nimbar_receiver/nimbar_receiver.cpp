#include "nimbar_receiver/nimbar_receiver.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/counter_report.hpp"
#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_receiver/heartbeat_clock.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "udp_base/burst_receive.hpp"
#include "udp_base/reorder_window.hpp"
#include "udp_base/udp_receiver.hpp"

namespace tamsio::nimbar {

namespace {

using timing::HistogramRange;

float loss_ratio(uint64_t received, uint64_t lost) {
  if (received == 0) return 0.0f;
  return log::share_of(lost, received + lost);
}

// Sequence numbers of one message kind. The first number seen is only
// remembered; later ones count as received, duplicate or after a gap. The
// peaks stream passes through the reorder window first, so its numbers come
// here in sequence order; what the window tells apart as a duplicate or a
// late arrival is counted through duplicate() and late(). A datagram that
// could not be decoded but whose number could be read (`decoded` false)
// takes its place in the sequence and counts as neither received nor lost.
struct SequenceCheck {
  const char* name;  // "DSP" or "Heartbeat"
  std::atomic<uint64_t>& received;
  std::atomic<uint64_t>& lost;
  std::atomic<uint64_t>& duplicates;
  bool seen = false;
  uint16_t previous = 0;

  void check(uint16_t sequence, bool decoded = true) {
    if (!seen) {
      seen = true;
      previous = sequence;
      return;
    }
    if (sequence == previous) {
      if (decoded) duplicate(sequence);
      return;
    }
    // The gap is counted and logged before the datagram that closes it, so
    // whoever sees it received also sees the loss in front of it.
    const uint16_t gap = static_cast<uint16_t>(sequence - previous - 1);
    if (gap > 0) {
      TLOG_WARN(kNimbarReceiverLogTarget, "{} sequence drop detected: {} -> {} ({} dropped)", name, previous, sequence, gap);
      lost.fetch_add(gap, std::memory_order_relaxed);
    }
    if (decoded) received.fetch_add(1, std::memory_order_release);
    previous = sequence;
  }

  // The sender started its numbering afresh: no gap is known before
  // `sequence`.
  void resync(uint16_t sequence, bool decoded = true) {
    if (seen) {
      if (decoded) received.fetch_add(1, std::memory_order_relaxed);
      TLOG_WARN(kNimbarReceiverLogTarget, "{} sequence starts again: {} -> {}", name, previous, sequence);
    }
    seen = true;
    previous = sequence;
  }

  void duplicate(uint16_t sequence) {
    duplicates.fetch_add(1, std::memory_order_relaxed);
    TLOG_WARN(kNimbarReceiverLogTarget, "{} duplicate sequence ID: {}", name, sequence);
  }

  // A datagram that arrived after the window had given up on its place: it
  // was counted lost then (unless it came before the stream's first number),
  // and is received after all.
  void late(uint16_t sequence, bool counted_lost, bool decoded = true) {
    if (decoded) received.fetch_add(1, std::memory_order_relaxed);
    if (counted_lost) lost.fetch_sub(1, std::memory_order_relaxed);
    TLOG_WARN(kNimbarReceiverLogTarget, "{} sequence ID {} arrived late, after {}", name, sequence, previous);
  }
};

// What the receiver last took from a heartbeat, to tell a sensor restart.
struct LastHeartbeat {
  uint64_t frame;
  uint64_t ramps;
  uint16_t sequence;
};

// Sequence numbers this close after the last one, across 65535 -> 0, wrapped.
constexpr uint16_t kWrapReach = 1024;

// A sensor that restarted sends a heartbeat whose frame number and sequence
// number are both lower than the last one's, the sequence number not just
// wrapped from 65535 to 0, and whose ramp counter started again.
bool is_sensor_restart(const LastHeartbeat& last, const HealthRecord& h, uint16_t sequence) {
  const bool wrapped = static_cast<uint16_t>(sequence - last.sequence) < kWrapReach;
  return h.frame < last.frame && sequence < last.sequence && !wrapped && h.ramps < last.ramps;
}

// The kind byte and sequence number of a datagram that could not be decoded,
// when it is long enough to carry them.
struct ReadableHeader {
  uint8_t opcode;
  uint16_t sequence;
};
std::optional<ReadableHeader> readable_header(std::span<const std::byte> datagram) {
  if (datagram.size() < 3) return std::nullopt;
  const auto byte = [&](size_t i) { return std::to_integer<uint8_t>(datagram[i]); };
  return ReadableHeader{byte(0), static_cast<uint16_t>(byte(1) | (byte(2) << 8))};
}

constexpr uint8_t kPeaksOpcode = 4;
constexpr uint8_t kHeartbeatOpcode = 5;

enum class FlushOutcome { Sent, Dropped, Disconnected };

// Datagrams taken from the socket per system call.
constexpr size_t kBurstDatagrams = 32;
// While datagrams keep coming, the loop pauses this long between two drains of
// the socket; the kernel's receive buffer holds what arrives meanwhile. A
// wake-up costs more than handling the ~120 datagrams of 2 ms at the sensor's
// rate. Around a frame's end the pause is shorter (see HeartbeatClock).
constexpr auto kBurstPause = std::chrono::microseconds(2000);
// Datagrams handled before the loop reaches a suspension point although more
// are queued.
constexpr size_t kYieldEvery = 256;

// Kernel receive buffer asked for the sensor's socket (Linux doubles it).
constexpr int kSensorKernelBuffer = 16 * 1024 * 1024;

// The reorder window of the peaks stream: a datagram that overtook a missing
// one waits for it among at most 64 datagrams (1 ms of the sensor's stream)
// and at most 2 ms of arrival time. Arrival times are the kernel's, so the
// pause between two drains does not count against a gap; when the socket goes
// idle, a gap is given up once its datagrams have waited 2 ms.
constexpr udp::ReorderLimits kReorderLimits{64, std::chrono::milliseconds(2)};

// Everything the receive task owns.
struct ReceiveTask {
  ReceiveTask(udp::UdpReceiver sock, const ReceiverConfig& config, BatchSender tx_,
              std::optional<udp::UdpSender> mirror_, std::shared_ptr<SensorStatusSlot> status_,
              std::shared_ptr<NimbarReceiver::Shared> shared_)
      : socket(std::move(sock)),
        buffer_slot(config.recv_buffer_size),
        batch_size(config.batch_size),
        use_msg_timestamp(config.use_msg_timestamp),
        peaks_per_frame(config.peaks_per_frame),
        tx(std::move(tx_)),
        mirror(std::move(mirror_)),
        status(std::move(status_)),
        shared(std::move(shared_)),
        dsp_sequence{"DSP", shared->dsp_received, shared->dsp_lost, shared->dsp_duplicates},
        heartbeat_sequence{"Heartbeat", shared->heartbeat_received, shared->heartbeat_lost,
                           shared->heartbeat_duplicates} {
    batch.reserve(batch_size);
  }

  udp::UdpReceiver socket;
  size_t buffer_slot;                  // recv_buffer_size: the room of one datagram
  ReceiverBatch batch;
  size_t batch_size;
  bool use_msg_timestamp;
  std::optional<uint16_t> peaks_per_frame;
  BatchSender tx;
  std::optional<udp::UdpSender> mirror;
  std::shared_ptr<SensorStatusSlot> status;
  std::shared_ptr<NimbarReceiver::Shared> shared;
  SequenceCheck dsp_sequence;
  SequenceCheck heartbeat_sequence;
  HeartbeatClock heartbeats;
  std::optional<LastHeartbeat> last_heartbeat;
  // Peaks in the window; an empty one stands for a datagram that could not be
  // decoded but whose number could be read, so that it fills its gap.
  udp::ReorderWindow<std::optional<ReceiverMessage>> window{kReorderLimits};
  bool disconnected = false;  // a flush found the channel's receiving end gone

  // Hands one message, released by the window in sequence order, to the
  // batch: heartbeats refresh the status and open a batch; peaks are counted
  // by their sequence and end a batch at the frame's last ramp or when full.
  void release(std::optional<ReceiverMessage>&& held, udp::Release how, uint16_t sequence) {
    if (disconnected) return;
    if (!held) {
      // Undecodable: it only takes its place in the sequence.
      switch (how) {
        case udp::Release::InSequence: dsp_sequence.check(sequence, false); break;
        case udp::Release::Resync: dsp_sequence.resync(sequence, false); break;
        case udp::Release::Late: dsp_sequence.late(sequence, true, false); break;
        case udp::Release::Early: dsp_sequence.late(sequence, false, false); break;
        default: break;
      }
      return;
    }
    ReceiverMessage& message = *held;
    if (auto* health = std::get_if<HealthRecord>(&message)) {
      // A heartbeat always opens a batch.
      if (!batch.empty() && flush() == FlushOutcome::Disconnected) {
        disconnected = true;
        return;
      }
      if (status) {
        std::unique_lock lock(status->mutex);
        status->status = SensorStatus::from_health(*health);
      }
      const PeaksRecord embedded = health->peaks;
      batch.emplace_back(std::move(message));
      batch.emplace_back(embedded);
      if (batch.size() >= batch_size && flush() == FlushOutcome::Disconnected) disconnected = true;
      return;
    }
    const PeaksRecord& peaks = std::get<PeaksRecord>(message);
    bool in_sequence = true;
    switch (how) {
      case udp::Release::InSequence: dsp_sequence.check(sequence); break;
      case udp::Release::Resync: dsp_sequence.resync(sequence); break;
      case udp::Release::Duplicate: dsp_sequence.duplicate(sequence); in_sequence = false; break;
      case udp::Release::Late: dsp_sequence.late(sequence, true); in_sequence = false; break;
      case udp::Release::Early: dsp_sequence.late(sequence, false); in_sequence = false; break;
      case udp::Release::Stray:
        // One datagram far from the stream: counted once, kept out of the frames.
        shared->dsp_stray.fetch_add(1, std::memory_order_relaxed);
        TLOG_WARN(kNimbarReceiverLogTarget, "DSP stray sequence ID {} (stream at {}) - discarded", sequence,
                  dsp_sequence.previous);
        return;
      case udp::Release::Unnumbered: break;
    }
    const uint16_t ramp_count = peaks.ramp_count;
    if (in_sequence) {
      batch.emplace_back(std::move(message));
    } else {
      batch.emplace_back(LatePeaks{peaks});
    }
    const bool end_of_frame = in_sequence && peaks_per_frame && *peaks_per_frame != 0 &&
                              ramp_count == static_cast<uint16_t>(*peaks_per_frame - 1);
    if ((end_of_frame || batch.size() >= batch_size) && flush() == FlushOutcome::Disconnected) disconnected = true;
  }

  auto releaser() {
    return [this](std::optional<ReceiverMessage>&& m, udp::Release how, uint16_t sequence) {
      release(std::move(m), how, sequence);
    };
  }

  // A heartbeat on arrival: its sequence number, or the sensor's restart.
  void heartbeat_arrived(const HealthRecord& h, uint16_t sequence) {
    if (last_heartbeat && is_sensor_restart(*last_heartbeat, h, sequence)) {
      shared->sensor_restarts.fetch_add(1, std::memory_order_relaxed);
      TLOG_WARN(kNimbarReceiverLogTarget,
                "Sensor restart: heartbeat frame {} -> {}, sequence {} -> {}, ramps {} -> {}", last_heartbeat->frame,
                static_cast<uint64_t>(h.frame), last_heartbeat->sequence, sequence, last_heartbeat->ramps,
                static_cast<uint64_t>(h.ramps));
      heartbeat_sequence.resync(sequence);
      // The peaks before it go on as they were; the peaks stream starts
      // afresh with the next one.
      window.restart(releaser());
    } else {
      heartbeat_sequence.check(sequence);
    }
    last_heartbeat = LastHeartbeat{h.frame, h.ramps, sequence};
  }

  // The burst receive loop's handler (udp_base/burst_receive.hpp).
  bool datagram(std::span<const std::byte> bytes, bool truncated, udp::ArrivalTime arrival);
  std::chrono::steady_clock::duration pause() const {
    return heartbeats.near_due(std::chrono::steady_clock::now()) ? kNearHeartbeatPause : kBurstPause;
  }
  // Idle: a gap whose datagrams have waited the window's span is given up;
  // younger ones get the rest of it (the sender may pace its datagrams in
  // bursts, the one missing in the next).
  bool idle() {
    window.expire(std::chrono::steady_clock::now(), releaser());
    return !disconnected;
  }
  std::optional<std::chrono::steady_clock::duration> wait_limit() const {
    if (window.waiting() == 0) return std::nullopt;
    return window.limits().span;
  }
  size_t room() const { return SIZE_MAX; }
  bool receive_failed(const Error& error) {
    throw InternalFault(fmt::format("Error receiving UDP packet: {}", error.message()));
  }

  FlushOutcome flush() {
    ReceiverBatch out = std::move(batch);
    batch = ReceiverBatch();
    switch (tx.try_send(out)) {
      case rt::SendResult::Accepted:
        batch.reserve(batch_size);
        return FlushOutcome::Sent;
      case rt::SendResult::Full: {
        const uint64_t n = out.size();
        const uint64_t before = shared->backpressure_drops.fetch_add(n, std::memory_order_relaxed);
        const uint64_t total = before + n;
        if (before == 0 || total % 1000 == 0) {
          TLOG_WARN(kNimbarReceiverLogTarget, "Dropped {} {} due to backpressure (total: {})", n, "batch", total);
        }
        // The refused batch's storage becomes the next batch.
        out.clear();
        batch = std::move(out);
        return FlushOutcome::Dropped;
      }
      case rt::SendResult::Closed:
        TLOG_INFO(kNimbarReceiverLogTarget, "Downstream channel closed while sending {} - shutting down receiver", "batch");
        batch.reserve(batch_size);
        return FlushOutcome::Disconnected;
    }
    return FlushOutcome::Sent;
  }
};

void stamp(PeaksRecord& peaks, std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  peaks.set_timestamp_ns(ns > 0 ? static_cast<unsigned __int128>(ns) : 0);
}

// One datagram through decoding, stamping, the reorder window, the sequence
// checks and the batch. Gives false once the channel's receiving end is gone.
bool ReceiveTask::datagram(std::span<const std::byte> datagram, bool truncated, udp::ArrivalTime arrival) {
  ReceiveTask& t = *this;
  const auto now = arrival.calendar;
  const auto now_monotonic = arrival.monotonic;
  if (t.mirror) (void)t.mirror->send(datagram);

  std::optional<SensorPacket> packet;
  if (truncated) {
    // A datagram longer than the receive buffer was cut: whatever its first
    // bytes say, it is not a record of ours.
    TLOG_WARN(kNimbarReceiverLogTarget, "Failed to parse packet: {}",
              fmt::format("datagram longer than the {}-byte receive buffer", t.buffer_slot));
  } else if (auto parsed = parse_packet(
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()))) {
    packet = std::move(*parsed);
  } else {
    TLOG_WARN(kNimbarReceiverLogTarget, "Failed to parse packet: {}", parsed.error().message());
  }
  if (!packet) {
    // Counted as undecodable, and nothing else: one of the sensor's kinds,
    // damaged or cut short, whose number can still be read fills its place
    // in that kind's sequence, so it is not also counted lost.
    t.shared->undecodable.fetch_add(1, std::memory_order_relaxed);
    const auto header = truncated ? std::nullopt : readable_header(datagram);
    if (header) {
      if (header->opcode == kPeaksOpcode) {
        t.window.push(header->sequence, std::nullopt, now_monotonic, t.releaser());
      } else if (header->opcode == kHeartbeatOpcode) {
        t.heartbeat_sequence.check(header->sequence, false);
      }
    }
    return !t.disconnected;
  }

  if (auto* peaks = std::get_if<PeaksRecord>(&packet->payload)) {
    if (!t.use_msg_timestamp) stamp(*peaks, now);
    if (t.shared->dsp_tracker.enabled()) t.shared->dsp_tracker.record_arrival(now, now, now_monotonic);
    const udp::Arrival how =
        t.window.push(packet->sequence, std::optional<ReceiverMessage>(*peaks), now_monotonic, t.releaser());
    if (how == udp::Arrival::Reordered || how == udp::Arrival::Late) {
      t.shared->dsp_reordered.fetch_add(1, std::memory_order_relaxed);
    }
  } else if (auto* health = std::get_if<HealthRecord>(&packet->payload)) {
    if (!t.use_msg_timestamp) stamp(health->peaks, now);
    if (t.shared->heartbeat_tracker.enabled()) t.shared->heartbeat_tracker.record_arrival(now, now, now_monotonic);
    t.heartbeat_arrived(*health, packet->sequence);
    t.heartbeats.arrived(now_monotonic);
    // It keeps its place behind the peaks that arrived before it.
    t.window.push_unnumbered(std::optional<ReceiverMessage>(*health), now_monotonic, t.releaser());
  }
  // Opaque and Sdl packets are discarded. A closed channel ends the loop.
  return !t.disconnected;
}

// The receive task: the kit's burst receive loop with this task as its
// handler, until the channel's receiving end is gone.
rt::Task<void> receive_loop(std::unique_ptr<ReceiveTask> task) {
  ReceiveTask& t = *task;
  udp::BurstPolicy policy;
  policy.slot_bytes = t.buffer_slot;
  policy.burst = kBurstDatagrams;
  policy.yield_every = kYieldEvery;
  co_await udp::burst_receive(t.socket, policy, t);
  if (!t.batch.empty()) (void)t.flush();
  TLOG_INFO(kNimbarReceiverLogTarget, "Receiver loop exiting cleanly due to downstream disconnect");
}

}  // namespace

SensorStatus SensorStatus::from_health(const HealthRecord& record) {
  SensorStatus s;
  std::memcpy(s.status_fields.data(), record.status_fields, sizeof record.status_fields);
  s.frame = record.frame;
  s.ramps = record.ramps;
  s.total_drops_count = record.total_drops_count;
  s.status_byte = record.status_byte;
  s.status_word = record.status_word;
  s.timestamp_ns = record.peaks.timestamp_ns();
  s.mirror_dir = record.peaks.mirror_dir;
  s.status_frame = record.frame;
  return s;
}

NimbarReceiver::Shared::Shared(bool eval_enabled)
    : dsp_tracker("NimbarReceiver - DSP", eval_enabled ? HistogramRange{0, 200, 5} : HistogramRange{0, 50000, 100},
                  eval_enabled ? HistogramRange{0, 200, 5} : HistogramRange{0, 1000, 1}, eval_enabled),
      heartbeat_tracker("NimbarReceiver - heartbeat",
                        eval_enabled ? HistogramRange{0, 100, 5} : HistogramRange{0, 50000, 100},
                        eval_enabled ? HistogramRange{50000, 200000, 10000} : HistogramRange{0, 1000, 1},
                        eval_enabled) {}

Result<std::unique_ptr<NimbarReceiver>> NimbarReceiver::create(const ReceiverConfig& config, bool eval_enabled) {
  if (config.batch_size < 2) {
    return Error(fmt::format("batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
                             config.batch_size));
  }
  if (config.recv_buffer_size < kMinRecvBufferSize) {
    return Error(fmt::format("recv_buffer_size must be at least {} bytes, got {}", kMinRecvBufferSize,
                             config.recv_buffer_size));
  }
  if (config.channel_capacity == 0) {
    return Error(fmt::format("channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got {}",
                             config.channel_capacity));
  }
  return std::unique_ptr<NimbarReceiver>(new NimbarReceiver(config, eval_enabled));
}

NimbarReceiver::NimbarReceiver(const ReceiverConfig& config, bool eval_enabled)
    : config_(config), shared_(std::make_shared<Shared>(eval_enabled)) {}

NimbarReceiver::~NimbarReceiver() { shutdown(); }

ReceiverStats NimbarReceiver::shutdown() {
  if (final_stats_) return *final_stats_;
  TLOG_INFO(kNimbarReceiverLogTarget, "NimbarReceiver shutting down");
  final_stats_ = stats();
  log_report(*final_stats_);
  task_.abort();
  return *final_stats_;
}

Result<void> NimbarReceiver::start(rt::Runtime& runtime, BatchSender batches, std::optional<udp::UdpSender> mirror,
                                   std::shared_ptr<SensorStatusSlot> status, std::optional<rt::Strand> strand) {
  auto sock = udp::UdpReceiver::open(config_.multicast);
  if (!sock) return std::move(sock).error();
  if (auto converted = sock->convert_to_async(runtime.executor()); !converted) return std::move(converted).error();
  // The sensor's stream needs more kernel buffer than the endpoint's 2 MiB to
  // ride out a receiving thread held off the processor for a few milliseconds:
  // a 278-byte datagram takes about 2 KiB of it, so 2 MiB (reported as 4 MiB)
  // lasts only 8 ms at four times the sensor's rate; 16 MiB (32 MiB reported)
  // lasts about 270 ms at the sensor's rate and 34 ms at eight times it. The
  // kernel takes the memory only while datagrams wait. Where rmem_max caps
  // the request, the capped size stays.
  (void)sock->grow_kernel_buffer(kSensorKernelBuffer);
  // Host timestamps come from the kernel's receive time of each datagram, not
  // from when the loop got round to it. Without it, the host clock is read.
  (void)sock->record_arrival_times();
  foreign_ = sock->foreign_datagrams();
  auto task = std::make_unique<ReceiveTask>(std::move(*sock), config_, std::move(batches), std::move(mirror),
                                            std::move(status), shared_);
  task_ = runtime.spawn(receive_loop(std::move(task)), strand ? *strand : runtime.make_strand());
  return {};
}

ReceiverStats NimbarReceiver::stats() const {
  ReceiverStats s;
  s.dsp_received = shared_->dsp_received.load(std::memory_order_acquire);
  s.dsp_lost = shared_->dsp_lost.load(std::memory_order_relaxed);
  s.dsp_duplicates = shared_->dsp_duplicates.load(std::memory_order_relaxed);
  s.backpressure_drops = shared_->backpressure_drops.load(std::memory_order_relaxed);
  s.heartbeat_received = shared_->heartbeat_received.load(std::memory_order_acquire);
  s.heartbeat_lost = shared_->heartbeat_lost.load(std::memory_order_relaxed);
  s.heartbeat_duplicates = shared_->heartbeat_duplicates.load(std::memory_order_relaxed);
  s.undecodable = shared_->undecodable.load(std::memory_order_relaxed);
  s.dsp_reordered = shared_->dsp_reordered.load(std::memory_order_relaxed);
  s.dsp_stray = shared_->dsp_stray.load(std::memory_order_relaxed);
  s.sensor_restarts = shared_->sensor_restarts.load(std::memory_order_relaxed);
  s.dsp_loss_ratio = loss_ratio(s.dsp_received, s.dsp_lost);
  s.heartbeat_loss_ratio = loss_ratio(s.heartbeat_received, s.heartbeat_lost);
  s.foreign_datagrams = foreign_ ? foreign_->load(std::memory_order_relaxed) : 0;
  return s;
}

void NimbarReceiver::log_report(const ReceiverStats& s) {
  constexpr const char* target = kNimbarReceiverLogTarget;
  TLOG_INFO(target, "Total received DSP messages: {}", s.dsp_received);
  TLOG_INFO(target, "Total received Heartbeat messages: {}", s.heartbeat_received);
  log::report_counter(target, {.label = "Dropped (backpressure)", .none = "No backpressure drops", .count = s.backpressure_drops});
  log::report_counter(target, {.label = "DSP dropped (UDP)",
                               .none = "No DSP UDP drops",
                               .count = s.dsp_lost,
                               .out_of = s.dsp_lost + s.dsp_received,
                               .percent = s.dsp_loss_ratio * 100.0f});
  log::report_counter(target, {.label = "DSP duplicates", .none = "No DSP duplicates", .count = s.dsp_duplicates});
  log::report_counter(target, {.label = "DSP out of order", .none = "No DSP out-of-order datagrams", .count = s.dsp_reordered});
  log::report_counter(target, {.label = "DSP stray datagrams", .none = "No DSP stray datagrams", .count = s.dsp_stray});
  log::report_counter(target, {.label = "Heartbeat dropped (UDP)",
                               .none = "No Heartbeat UDP drops",
                               .count = s.heartbeat_lost,
                               .out_of = s.heartbeat_lost + s.heartbeat_received,
                               .percent = s.heartbeat_loss_ratio * 100.0f});
  log::report_counter(target, {.label = "Heartbeat duplicates", .none = "No Heartbeat duplicates", .count = s.heartbeat_duplicates});
  log::report_counter(target, {.label = "Sensor restarts", .none = "No sensor restarts", .count = s.sensor_restarts});
  log::report_counter(target, {.label = "Foreign datagrams dropped", .count = s.foreign_datagrams});
}

}  // namespace tamsio::nimbar
