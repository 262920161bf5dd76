#include "points_client/points_client.hpp"

#include <chrono>
#include <vector>

#include "common/counter_report.hpp"
#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "shutdown_handler/shutdown_handler.hpp"
#include "udp_base/burst_receive.hpp"
#include "udp_base/udp_receiver.hpp"

namespace tamsio::points {

namespace {

// Datagrams taken from the socket per system call.
constexpr size_t kBurstDatagrams = 16;
// While datagrams keep coming, the loop pauses this long between two drains of
// the socket; the kernel's receive buffer holds what arrives meanwhile.
constexpr auto kBurstPause = std::chrono::microseconds(1000);
// Datagrams handled before the loop reaches a suspension point although more
// are queued.
constexpr size_t kYieldEvery = 1024;

// Everything the receive task owns; it is the burst receive loop's handler
// (udp_base/burst_receive.hpp).
struct ReceiveTask {
  ReceiveTask(udp::UdpReceiver sock, PointGroupAssembler assembler_)
      : socket(std::move(sock)), assembler(std::move(assembler_)) {}

  bool datagram(std::span<const std::byte> bytes, bool truncated, udp::ArrivalTime arrival) {
    assembler.handle(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), truncated,
                     arrival.calendar, arrival.monotonic);
    return true;
  }
  std::chrono::steady_clock::duration pause() const { return kBurstPause; }
  bool idle() const { return true; }
  std::optional<std::chrono::steady_clock::duration> wait_limit() const { return std::nullopt; }
  size_t room() const { return SIZE_MAX; }
  // A receive error is logged and receiving goes on.
  bool receive_failed(const Error& error) const {
    TLOG_WARN(kPointsClientLogTarget, "Error receiving message: {}", error.message());
    return true;
  }

  udp::UdpReceiver socket;
  PointGroupAssembler assembler;
};

// How long the end of a wait or of the receiving waits for the task it ends.
constexpr std::chrono::milliseconds kTaskEndBound{2000};

// The console listener of a wait: at the first shutdown request it ends the
// client's waits. Aborted, it gives its signals back and leaves them alone.
rt::Task<void> end_waits_at_shutdown(std::unique_ptr<shutdown_handler::SignalSubscription> subscription,
                                     std::shared_ptr<PointsClientShared> shared) {
  auto flag = std::make_shared<shutdown_handler::ShutdownFlag>();
  co_await shutdown_handler::listen_for_shutdown(flag, std::move(subscription));
  if (!flag->load()) shared->latest.end_waits();
}

rt::Task<void> receive_loop(std::unique_ptr<ReceiveTask> task) {
  udp::BurstPolicy policy;
  policy.slot_bytes = PointsClient::kRecvSlotBytes;
  policy.burst = kBurstDatagrams;
  policy.yield_every = kYieldEvery;
  co_await udp::burst_receive(task->socket, policy, *task);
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

  std::shared_ptr<const std::atomic<uint64_t>> foreign = sock->foreign_datagrams();
  auto shared = std::make_shared<PointsClientShared>(options.track_timing);
  auto task = std::make_unique<ReceiveTask>(std::move(*sock), PointGroupAssembler(options, std::move(filter), shared));
  rt::TaskHandle handle = runtime.spawn(receive_loop(std::move(task)));
  return std::unique_ptr<PointsClient>(
      new PointsClient(runtime, std::move(shared), std::move(handle), std::move(foreign)));
}

PointsClient::~PointsClient() {
  TLOG_INFO(kPointsClientLogTarget, "PointsClient shutting down");
  const PointsClientStats s = stats();
  TLOG_INFO(kPointsClientLogTarget, "Total processed frames: {}", s.frames_read);
  TLOG_INFO(kPointsClientLogTarget, "Total processed point groups: {}", s.point_groups_received);
  log::report_counter(kPointsClientLogTarget,
                      {.label = "Dropped frames",
                       .none = "No dropped frames",
                       .count = s.frames_dropped,
                       .percent = log::percent_of(s.frames_dropped, s.frames_read + s.frames_dropped)});
  log::report_counter(kPointsClientLogTarget,
                      {.label = "Dropped point groups",
                       .none = "No dropped point groups",
                       .count = s.point_groups_dropped,
                       .percent = log::percent_of(s.point_groups_dropped, s.point_groups_received + s.point_groups_dropped)});
  log::report_counter(kPointsClientLogTarget, {.label = "Foreign datagrams dropped", .count = s.foreign_datagrams});
  task_.abort();
}

ConsoleWatch::~ConsoleWatch() {
  listener_.abort();
  (void)listener_.wait_for(kTaskEndBound);
}

ConsoleWatch PointsClient::watch_console() {
  std::unique_ptr<shutdown_handler::SignalSubscription> subscription;
  try {
    // Registered on the caller's thread: a signal from here on is the client's.
    subscription = shutdown_handler::subscribe_to_shutdown_events();
  } catch (const InternalFault& fault) {
    TLOG_ERROR("shutdown_handler", "Shutdown listener ended: {}", fault.what());
    return ConsoleWatch(rt::TaskHandle{});
  }
  return ConsoleWatch(runtime_->spawn(end_waits_at_shutdown(std::move(subscription), shared_)));
}

bool PointsClient::frame_ready() const {
  return shared_->latest.wait_for_uncollected(std::chrono::steady_clock::time_point{});
}

bool PointsClient::wait_for_frame(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (frame_ready()) return true;
  if (shared_->latest.waits_ended()) return false;
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return false;
  const ConsoleWatch watch = watch_console();
  return shared_->latest.wait_for_uncollected(deadline);
}

void PointsClient::stop_receiving() {
  task_.abort();
  (void)task_.wait_for(kTaskEndBound);
}

PointsClientStats PointsClient::stats() const {
  PointsClientStats s;
  s.frames_read = shared_->latest.frames_read();
  s.frames_dropped = shared_->latest.frames_dropped();
  s.point_groups_received = shared_->point_groups_received.load(std::memory_order_relaxed);
  s.point_groups_dropped = shared_->point_groups_dropped.load(std::memory_order_relaxed);
  s.undecodable = shared_->undecodable.load(std::memory_order_relaxed);
  s.foreign_datagrams = foreign_->load(std::memory_order_relaxed);
  return s;
}

}  // namespace tamsio::points
