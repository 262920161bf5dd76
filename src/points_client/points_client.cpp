#include "points_client/points_client.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "common/log.hpp"
#include "udp_base/udp_receiver.hpp"

namespace tamsio::points {

namespace {

constexpr const char* kTarget = kPointsClientLogTarget;

// Datagrams taken from the socket per system call.
constexpr size_t kBurstDatagrams = 16;
// While datagrams keep coming, the loop pauses this long between two drains of
// the socket; the kernel's receive buffer holds what arrives meanwhile.
constexpr auto kBurstPause = std::chrono::microseconds(1000);
// Datagrams handled before the loop reaches a suspension point although more
// are queued.
constexpr size_t kYieldEvery = 1024;

// Everything the receive task owns.
struct ReceiveTask {
  ReceiveTask(udp::UdpReceiver sock, PointGroupAssembler assembler_)
      : socket(std::move(sock)), assembler(std::move(assembler_)) {}

  udp::UdpReceiver socket;
  // kBurstDatagrams slots of kRecvSlotBytes, allocated once and reused.
  std::vector<std::byte> buffer = std::vector<std::byte>(PointsClient::kRecvSlotBytes * kBurstDatagrams);
  std::array<udp::ReceivedDatagram, kBurstDatagrams> received;
  PointGroupAssembler assembler;
};

// The receive loop. It drains the socket in bursts (one system call takes up
// to a burst of queued datagrams) and, while traffic flows, pauses a short
// while between drains. At most kYieldEvery datagrams are handled between two
// suspension points, so a cancellation takes effect even when the traffic
// never stops. A receive error is logged and receiving goes on.
rt::Task<void> receive_loop(std::unique_ptr<ReceiveTask> task) {
  ReceiveTask& t = *task;
  constexpr size_t kSlot = PointsClient::kRecvSlotBytes;
  for (;;) {
    size_t drained = 0;
    for (;;) {
      auto taken = t.socket.try_recv_many(t.buffer, kSlot, t.received);
      if (!taken) {
        TLOG_WARN(kTarget, "Error receiving message: {}", taken.error().message());
        break;
      }
      if (*taken == 0) break;
      const auto now = std::chrono::system_clock::now();
      const auto now_monotonic = std::chrono::steady_clock::now();
      for (size_t i = 0; i < *taken; ++i) {
        const udp::ReceivedDatagram& d = t.received[i];
        const udp::ArrivalTime arrival = udp::arrival_time(d, now, now_monotonic);
        const auto* bytes = reinterpret_cast<const uint8_t*>(t.buffer.data() + i * kSlot);
        t.assembler.handle(std::span<const uint8_t>(bytes, d.length), d.truncated, arrival.calendar, arrival.monotonic);
      }
      drained += *taken;
      if (drained >= kYieldEvery) break;
    }
    if (drained >= kYieldEvery) {
      co_await rt::yield();  // more is queued: hand the thread over briefly, then go on draining
    } else if (drained > 0) {
      co_await rt::sleep_for(kBurstPause);
    } else {
      auto readable = co_await t.socket.wait_readable();
      if (!readable) TLOG_WARN(kTarget, "Error receiving message: {}", readable.error().message());
    }
  }
}

}  // namespace

Result<std::unique_ptr<PointsClient>> PointsClient::create(rt::Runtime& runtime,
                                                           const udp::UdpReceiverConfig& receiver,
                                                           const PointsClientOptions& options,
                                                           std::optional<spn::SpnFilter> filter) {
  auto sock = udp::UdpReceiver::open(receiver);
  if (!sock) return std::move(sock).error();
  if (auto converted = sock->convert_to_async(runtime.executor()); !converted) return std::move(converted).error();
  // Host times come from the kernel's receive time of each datagram, not from
  // when the loop got round to it. Without it, the host clock is read.
  (void)sock->record_arrival_times();

  auto shared = std::make_shared<PointsClientShared>(options.track_timing);
  auto task = std::make_unique<ReceiveTask>(std::move(*sock), PointGroupAssembler(options, std::move(filter), shared));
  rt::TaskHandle handle = runtime.spawn(receive_loop(std::move(task)));
  return std::unique_ptr<PointsClient>(new PointsClient(std::move(shared), std::move(handle)));
}

PointsClient::~PointsClient() {
  TLOG_INFO(kTarget, "PointsClient shutting down");
  const PointsClientStats s = stats();
  TLOG_INFO(kTarget, "Total processed frames: {}", s.frames_read);
  TLOG_INFO(kTarget, "Total processed point groups: {}", s.point_groups_received);
  if (s.frames_dropped > 0) {
    const float share = 100.0f * static_cast<float>(s.frames_dropped) /
                        static_cast<float>(s.frames_read + s.frames_dropped);
    TLOG_WARN(kTarget, "Dropped frames: {} [{:.9f}%]", s.frames_dropped, share);
  } else {
    TLOG_INFO(kTarget, "No dropped frames");
  }
  if (s.point_groups_dropped > 0) {
    const float share = 100.0f * static_cast<float>(s.point_groups_dropped) /
                        static_cast<float>(s.point_groups_received + s.point_groups_dropped);
    TLOG_WARN(kTarget, "Dropped point groups: {} [{:.9f}%]", s.point_groups_dropped, share);
  } else {
    TLOG_INFO(kTarget, "No dropped point groups");
  }
  task_.abort();
}

PointsClientStats PointsClient::stats() const {
  PointsClientStats s;
  s.frames_read = shared_->latest.frames_read();
  s.frames_dropped = shared_->latest.frames_dropped();
  s.point_groups_received = shared_->point_groups_received.load(std::memory_order_relaxed);
  s.point_groups_dropped = shared_->point_groups_dropped.load(std::memory_order_relaxed);
  s.undecodable = shared_->undecodable.load(std::memory_order_relaxed);
  return s;
}

}  // namespace tamsio::points
