// How fast the simulated sensor runs, as a multiple of the real sensor's rate
// (one datagram per 16,384 ns, about 61,035 a second): the counter `x_sensor`
// is measured datagrams per second divided by that rate, in the same run.
// Loopback sends go from 127.0.0.1 to 239.255.99.1 ports 47900-47909.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbar_sim/sensor_stream.hpp"
#include "udp_base/udp_sender.hpp"

using namespace tamsio::nimbar_sim;
using tamsio::udp::UdpSender;

namespace {

// One datagram per ramp period, so this is the real sensor's datagrams per second that `x_sensor`
// divides by.
constexpr double kSensorRate = 1e9 / static_cast<double>(kRampPeriodNs);
constexpr const char* kGroup = "239.255.99.1";

// The counter is flagged kIsRate, so it is divided by the run's seconds as well: 122,070 datagrams
// in one second, divided by about 61,035, reports 2.0.
void report(benchmark::State& state, uint64_t datagrams) {
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["x_sensor"] =
      benchmark::Counter(static_cast<double>(datagrams) / kSensorRate, benchmark::Counter::kIsRate);
}

// A benchmark cannot run without a stream, so a scene that fails to load ends the process.
SensorStream make_stream(const char* scene) {
  StreamConfig c;
  c.scene.name = scene;
  auto s = SensorStream::create(c);
  if (!s) std::abort();
  return std::move(*s);
}

// A member of the group on 127.0.0.1 that reads everything, 64 datagrams per
// system call, on a thread of its own.
class Drain {
 public:
  // Binding to the group address, not to any address, limits the socket to this group and port;
  // the 4 MB receive buffer leaves the kernel room to queue datagrams between the thread's polls.
  explicit Drain(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1, buf = 1 << 22;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kGroup, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // The 50 ms poll timeout bounds how long the thread takes to see stop_ once it is set.
    thread_ = std::thread([this] {
      constexpr unsigned kBatch = 64;
      // A datagram longer than 512 bytes is cut short by recvmmsg but still counts as one.
      static thread_local char bufs[kBatch][512];
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 50) <= 0) continue;
        for (;;) {
          // The headers and iovecs are set again before each call because recvmmsg writes its
          // results into them.
          for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          // MSG_DONTWAIT makes the inner loop end once the queue is empty, and control goes back
          // to poll.
          const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
      }
    });
  }
  // stop_ must be set before the join, and the join can wait for up to one poll timeout.
  ~Drain() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint64_t received() const { return received_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Baseline of the machine: copying one frame's datagram bytes.
void BM_CopyFrameBytes(benchmark::State& state) {
  auto stream = make_stream("wall");
  std::vector<Datagram> frame, copy;
  stream.next_frame(frame);
  copy.resize(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size() * sizeof(Datagram));
    benchmark::ClobberMemory();
  }
  // Each iteration copies one whole frame, so the count is iterations times the frame's datagrams.
  report(state, state.iterations() * frame.size());
}
BENCHMARK(BM_CopyFrameBytes);

void BM_GenerateFrame(benchmark::State& state, const char* scene) {
  auto stream = make_stream(scene);
  std::vector<Datagram> frame;
  uint64_t datagrams = 0;
  // The datagrams are summed from each frame's size, so report gets the number that was actually
  // produced.
  for (auto _ : state) {
    frame.clear();
    stream.next_frame(frame);
    datagrams += frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  report(state, datagrams);
}
BENCHMARK_CAPTURE(BM_GenerateFrame, wall, "wall")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateFrame, room, "room")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateFrame, moving, "moving")->Unit(benchmark::kMillisecond);

// What nimbar-sim --rate 0 does: generate a frame, send it to a multicast
// group on loopback from a sender bound to 127.0.0.1, 64 datagrams per system
// call (batched) or one per call (single, for comparison).
void BM_GenerateAndSend(benchmark::State& state, const char* scene, bool with_receiver, bool batched) {
  // Each registered case gets its own port, so a drain cannot count datagrams left over from
  // another case. For example, moving_with_reader gives 47900 + 1 + 2 = 47903, and
  // wall_with_reader_single gives 47900 + 1 + 4 = 47905.
  const uint16_t port =
      static_cast<uint16_t>(47900 + (with_receiver ? 1 : 0) + (scene[0] == 'm' ? 2 : 0) + (batched ? 0 : 4));
  auto sender = UdpSender::open(
      tamsio::udp::MulticastSenderConfig{"127.0.0.1:0", std::string(kGroup) + ":" + std::to_string(port), 1});
  if (!sender) {
    state.SkipWithError(sender.error().chain().c_str());
    return;
  }
  std::unique_ptr<Drain> drain;
  if (with_receiver) drain = std::make_unique<Drain>(port);
  auto stream = make_stream(scene);
  std::vector<Datagram> frame;
  std::vector<std::span<const std::byte>> views;
  uint64_t datagrams = 0;
  for (auto _ : state) {
    frame.clear();
    stream.next_frame(frame);
    bool ok = true;
    if (batched) {
      views.clear();
      for (const auto& d : frame) views.push_back(std::as_bytes(d.view()));
      ok = sender->send_batch(views).has_value();
    } else {
      // Because of the short-circuit, once one send fails the rest of the frame is not sent.
      for (const auto& d : frame) ok = ok && sender->send(std::as_bytes(d.view())).has_value();
    }
    if (!ok) {
      state.SkipWithError("send failed");
      return;
    }
    datagrams += frame.size();
  }
  report(state, datagrams);
  if (drain) {
    // The pause lets the drain thread read what is still queued, so received_fraction only falls
    // below 1 for datagrams that never arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["received_fraction"] = static_cast<double>(drain->received()) / static_cast<double>(datagrams);
  }
}
// Real time is measured because the work also lies in the kernel's delivery and the drain thread,
// which the main thread's CPU time leaves out.
BENCHMARK_CAPTURE(BM_GenerateAndSend, wall_no_listener, "wall", false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GenerateAndSend, wall_with_reader, "wall", true, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GenerateAndSend, moving_with_reader, "moving", true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GenerateAndSend, wall_with_reader_single, "wall", true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
