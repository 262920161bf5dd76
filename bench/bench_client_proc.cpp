// One process of the client load benchmark (bench_client_load.py runs it
// beside the simulator and, for the busy-host cases, beside processes that keep
// the cores busy). Three modes, each printing one JSON line:
//
//   bench_client_proc client GROUP PORT SECONDS POLL_HZ [RATE]
//       A NimbarClient with the default configuration (addresses aside) and a
//       caller that polls for frames POLL_HZ times a second (0: waits for each
//       frame instead), for SECONDS or until its standard input ends,
//       whichever is first. RATE is the simulator's multiple of the sensor's
//       rate, which shortens a frame in real time.
//       Prints the process's CPU time over the run, the receiver's counters
//       (sequence gaps are datagrams lost before the kit, in the kernel or on
//       the way; backpressure drops are lost by the kit), frames read and the
//       median and 95th percentile latency from a frame's last point to the
//       caller reading it.
//   bench_client_proc plain GROUP PORT SECONDS
//       The CPU baseline of receiving: a plain receiver that drains the socket
//       with recvmmsg, then waits 1 ms, and decodes nothing (it also ends when
//       its standard input does).
//   bench_client_proc pipeline SECONDS
//       The CPU baseline of processing: SECONDS of the simulator's room scene,
//       decoded and run through the pipeline's stages on this thread (the
//       median of three passes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nimbar_client/nimbar_client.hpp"
#include "nimbar_client/nimbar_client_test_peer.hpp"
#include "nimbar_pipeline/points_pipeline.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "nimbar_sim/sensor_stream.hpp"

using namespace std::chrono;
using namespace tamsio;

namespace {

constexpr double kSensorPeriodNs = 16384.0;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double now_unix_seconds() {
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// True once the benchmark closed this process's standard input.
bool input_ended() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

int run_client(const std::string& group, int port, double seconds, double poll_hz, double rate) {
  nimbar::NimbarConfig config;
  config.receiver.multicast = {group + ":" + std::to_string(port), group, "127.0.0.1", std::nullopt};
  const char* threads = std::getenv("TAMSIO_BENCH_THREADS");
  auto created = nimbar::NimbarClient::create(
      config, threads ? std::strtoul(threads, nullptr, 10) : nimbar::NimbarClient::kDefaultWorkerThreads);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().message().c_str());
    return 1;
  }
  auto& client = **created;
  if (auto started = client.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  const double cpu0 = process_cpu_seconds();
  const auto t0 = steady_clock::now();
  const bool waits = poll_hz <= 0;
  const auto period = duration_cast<steady_clock::duration>(duration<double>(waits ? 0.1 : 1.0 / poll_hz));
  uint64_t frames = 0, points = 0;
  std::vector<double> latencies_us;
  TamsioFrame frame;
  auto next_poll = t0;
  while (steady_clock::now() - t0 < duration<double>(seconds) && !input_ended()) {
    if (waits) {
      if (!client.wait_for_frame(steady_clock::now() + period)) continue;
    } else {
      next_poll += period;
      std::this_thread::sleep_until(next_poll);
    }
    if (client.read_latest(frame)) {
      const double read_at = now_unix_seconds();
      ++frames;
      points += frame.points.size();
      int32_t last = 0;
      for (const Point& p : frame.points) last = std::max(last, p.nanosecs_since_frame);
      // Point times are the sensor's; the simulator at RATE makes a frame
      // that many times shorter in real time.
      latencies_us.push_back((read_at - frame.frame_time() - last * 1e-9 / rate) * 1e6);
    }
  }
  const double cpu = process_cpu_seconds() - cpu0;
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const auto s = nimbar::NimbarClientTestPeer::receiver(client)->stats();
  std::printf(
      "{\"cpu_s\": %.4f, \"wall_s\": %.4f, \"received\": %llu, \"lost\": %llu, \"dropped\": %llu, "
      "\"heartbeats\": %llu, \"frames\": %llu, \"points\": %llu, \"latency_us_median\": %.1f, \"latency_us_p95\": %.1f}\n",
      cpu, wall, static_cast<unsigned long long>(s.dsp_received + s.heartbeat_received),
      static_cast<unsigned long long>(s.dsp_lost + s.heartbeat_lost),
      static_cast<unsigned long long>(s.backpressure_drops), static_cast<unsigned long long>(s.heartbeat_received),
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(points), median(latencies_us),
      percentile(latencies_us, 0.95));
  client.stop();
  return 0;
}

int run_plain(const std::string& group, int port, double seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1, rcvbuf = 2 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  ip_mreq mreq{};
  inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return 1;

  constexpr int kBurst = 64;
  static char buffers[kBurst][4096];
  iovec iov[kBurst];
  mmsghdr msgs[kBurst];
  const double cpu0 = process_cpu_seconds();
  const auto t0 = steady_clock::now();
  uint64_t received = 0;
  while (steady_clock::now() - t0 < duration<double>(seconds) && !input_ended()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (;;) {
      for (int i = 0; i < kBurst; ++i) {
        iov[i] = {buffers[i], sizeof buffers[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd, msgs, kBurst, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      received += static_cast<uint64_t>(n);
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  const double cpu = process_cpu_seconds() - cpu0;
  std::printf("{\"cpu_s\": %.4f, \"wall_s\": %.4f, \"received\": %llu}\n", cpu,
              duration<double>(steady_clock::now() - t0).count(), static_cast<unsigned long long>(received));
  ::close(fd);
  return 0;
}

int run_pipeline(double seconds) {
  nimbar_sim::StreamConfig sc;
  sc.scene.name = "room";
  auto stream = nimbar_sim::SensorStream::create(sc);
  if (!stream) return 1;
  // The messages of `seconds` of sensor data, decoded as the receiver would
  // and batched by 32, with a heartbeat opening each batch it falls in.
  std::vector<nimbar::ReceiverBatch> batches(1);
  std::vector<nimbar_sim::Datagram> datagrams;
  uint64_t last_slot = 0;
  while (static_cast<double>(last_slot) * kSensorPeriodNs * 1e-9 < seconds) {
    datagrams.clear();
    stream->next_frame(datagrams);
    for (const auto& d : datagrams) {
      auto packet = nimbar::parse_packet(d.view());
      if (!packet) continue;
      if (auto* peaks = std::get_if<nimbar::PeaksRecord>(&packet->payload)) {
        batches.back().emplace_back(*peaks);
      } else if (auto* health = std::get_if<nimbar::HealthRecord>(&packet->payload)) {
        if (!batches.back().empty()) batches.emplace_back();
        batches.back().emplace_back(*health);
        batches.back().emplace_back(health->peaks);
      }
      if (batches.back().size() >= 32) batches.emplace_back();
      last_slot = d.slot;
    }
  }
  nimbar::NimbarConfig config;  // the client's defaults
  // The median of three passes over the same stream, each with new stages.
  std::vector<double> passes;
  for (int pass = 0; pass < 3; ++pass) {
    auto bridge = nimbar::NimbarBridge::create(config.dsp, nimbar::PointBounds{}, std::nullopt, std::nullopt);
    if (!bridge) return 1;
    nimbar::PipelineStages stages{std::move(*bridge), nimbar::SpatialOutlierFilter(config.spatial_filter),
                                  std::nullopt,
                                  nimbar::FrameAssembler(config.frame_assembler.filter_invalid_points)};
    const double cpu0 = thread_cpu_seconds();
    for (const auto& batch : batches) nimbar::process_batch(stages, batch);
    passes.push_back(thread_cpu_seconds() - cpu0);
  }
  const double cpu = median(passes);
  const double sensor_seconds = static_cast<double>(last_slot) * kSensorPeriodNs * 1e-9;
  std::printf("{\"cpu_s\": %.4f, \"sensor_s\": %.4f}\n", cpu, sensor_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client" && (argc == 6 || argc == 7)) {
    return run_client(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                      argc == 7 ? std::atof(argv[6]) : 1.0);
  }
  if (mode == "plain" && argc == 5) return run_plain(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  if (mode == "pipeline" && argc == 3) return run_pipeline(std::atof(argv[2]));
  std::fprintf(stderr,
               "usage: bench_client_proc client GROUP PORT SECONDS POLL_HZ [RATE] | plain GROUP PORT SECONDS | "
               "pipeline SECONDS\n");
  return 2;
}
