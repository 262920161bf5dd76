// The sensor client end to end on loopback: a sender thread plays the
// simulator's stream (the room scene, 6144 ramps a frame) to a multicast group
// on 127.0.0.1 at multiples of the sensor's real rate (one datagram every
// 16,384 ns), a NimbarClient receives it, and the caller's thread polls for
// frames. Printed, all against the sensor's own rate:
//   - per multiple: loss (sequence gaps at the receiver, batches dropped for
//     backpressure), frames read, and the highest loss-free multiple;
//   - at 1x: the client's CPU time per second of sensor data (process CPU time
//     minus the sender's and the polling caller's threads), as a share of one
//     core; and the latency from the last datagram of a frame leaving the
//     sender to the frame being readable by the caller (median, 99th
//     percentile, maximum);
//   - resident size over a run at 4x with lost, duplicated and reordered
//     datagrams (after the first frames and at the end), and over 100
//     start/stop cycles of one client (before and after).
//
//   bench_client [--quick] [--seconds S]   --quick: short runs, for a smoke test
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbar_client/nimbar_client.hpp"
#include "nimbar_client/nimbar_client_test_peer.hpp"
#include "nimbar_sim/sensor_stream.hpp"
#include "udp_base/udp_sender.hpp"

using namespace std::chrono;
using namespace tamsio;

namespace {

constexpr double kSensorPeriodNs = 16384.0;
constexpr uint16_t kRamps = 6144;
const std::string kGroup = "239.255.45.1";
int g_port = 47450;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

nimbar_sim::SensorStream make_stream(const nimbar_sim::FaultConfig& faults) {
  nimbar_sim::StreamConfig config;
  config.scene.name = "room";
  config.scan.peaks_per_frame = kRamps;
  config.faults = faults;
  auto stream = nimbar_sim::SensorStream::create(config);
  if (!stream) throw std::runtime_error(stream.error().message());
  return std::move(*stream);
}

nimbar::NimbarConfig client_config(int port) {
  nimbar::NimbarConfig c;
  c.receiver.multicast = {kGroup + ":" + std::to_string(port), kGroup, "127.0.0.1", std::nullopt};
  c.receiver.peaks_per_frame = kRamps;  // hand the last ramp over at once
  c.dsp.peaks_per_frame = kRamps;       // and end the frame there
  return c;
}

struct RunResult {
  double multiple = 0;
  uint64_t lost = 0, dropped = 0, frames_read = 0, frames_sent = 0;
  double client_cpu_per_sensor_second = 0;
  std::vector<double> latencies_us;
  double rss_after_first_frames = 0, rss_end = 0;
};

// Plays `frames` frames of a new stream at `multiple` times the sensor's rate
// to a fresh client. The sender generates each frame just before sending it.
RunResult run(int frames, const nimbar_sim::FaultConfig& faults, double multiple) {
  nimbar_sim::SensorStream stream = make_stream(faults);
  uint64_t last_slot = 0;
  const int port = g_port++;
  auto created = nimbar::NimbarClient::create(client_config(port));
  if (!created) throw std::runtime_error(created.error().message());
  auto& client = **created;
  if (auto started = client.start(); !started) throw std::runtime_error(started.error().message());
  auto sender = udp::UdpSender::open(udp::MulticastSenderConfig{"127.0.0.1:0", kGroup + ":" + std::to_string(port), 1});
  if (!sender) throw std::runtime_error(sender.error().message());
  std::this_thread::sleep_for(milliseconds(100));  // the receive task is waiting

  RunResult r;
  r.multiple = multiple;
  std::mutex sent_mutex;
  std::map<uint32_t, steady_clock::time_point> last_sent;  // frame counter -> its last datagram's send time
  std::atomic<bool> done{false};
  double sender_cpu = 0;
  const double period_ns = kSensorPeriodNs / multiple;

  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto t0 = steady_clock::now();
  std::thread sending([&] {
    const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    uint32_t frame = 0;
    std::vector<nimbar_sim::Datagram> datagrams;
    for (int f = 0; f < frames; ++f) {
    datagrams.clear();
    stream.next_frame(datagrams);
    if (f + 1 == frames) stream.finish(datagrams);
    for (size_t i = 0; i < datagrams.size(); ++i) {
      const auto due = t0 + nanoseconds(static_cast<int64_t>(static_cast<double>(datagrams[i].slot) * period_ns));
      if (steady_clock::now() < due - microseconds(200)) std::this_thread::sleep_until(due - microseconds(100));
      while (steady_clock::now() < due) {
      }
      const auto& d = datagrams[i];
      if (d.kind == nimbar_sim::DatagramKind::Heartbeat) std::memcpy(&frame, d.bytes.data() + 11 + 92, 4);
      (void)sender->send(std::as_bytes(d.view()));
      const bool last_of_frame = i + 1 == datagrams.size();
      if (last_of_frame) {
        std::lock_guard lock(sent_mutex);
        last_sent[frame] = steady_clock::now();
      }
    }
    if (!datagrams.empty()) last_slot = datagrams.back().slot;
    }
    sender_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    done = true;
  });

  // The caller: polls for frames as fast as it can, sleeping briefly in between.
  const double caller_cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  TamsioFrame frame;
  auto quiet_since = steady_clock::now();
  while (true) {
    if (client.read_latest(frame)) {
      const auto now = steady_clock::now();
      ++r.frames_read;
      quiet_since = now;
      std::lock_guard lock(sent_mutex);
      if (auto it = last_sent.find(frame.header.frame_index); it != last_sent.end()) {
        r.latencies_us.push_back(duration<double, std::micro>(now - it->second).count());
      }
      if (r.frames_read == 3) r.rss_after_first_frames = resident_mib();
    } else {
      std::this_thread::sleep_for(microseconds(50));
    }
    if (done && steady_clock::now() - quiet_since > milliseconds(300)) break;
  }
  const double caller_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller_cpu0;
  sending.join();
  const double cpu_total = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  const auto stats = nimbar::NimbarClientTestPeer::receiver(client)->stats();
  r.lost = stats.dsp_lost + stats.heartbeat_lost;
  r.dropped = stats.backpressure_drops;
  r.rss_end = resident_mib();
  r.frames_sent = last_sent.size();
  const double sensor_seconds = static_cast<double>(last_slot) * kSensorPeriodNs * 1e-9;
  r.client_cpu_per_sensor_second = (cpu_total - sender_cpu - caller_cpu) / sensor_seconds;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  const int frames = quick ? 5 : 30;

  std::printf("  multiple  lost  dropped  frames read/sent  client CPU per sensor second\n");
  double best = 0;
  RunResult at_1x;
  for (const double multiple : {1.0, 2.0, 4.0, 8.0, 16.0}) {
    const RunResult r = run(frames, {}, multiple);
    std::printf("  %7.0fx  %4llu  %7llu  %6llu / %-6llu   %5.1f%% of a core\n", multiple,
                static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.dropped),
                static_cast<unsigned long long>(r.frames_read), static_cast<unsigned long long>(r.frames_sent),
                100.0 * r.client_cpu_per_sensor_second);
    if (r.lost == 0 && r.dropped == 0 && best == multiple / 2) best = multiple;
    if (multiple == 1.0) {
      best = (r.lost == 0 && r.dropped == 0) ? 1.0 : 0.0;
      at_1x = r;
    }
  }
  std::printf("  highest loss-free rate: %.0fx the sensor's (aim: 4x)\n", best);
  std::printf("  client CPU at 1x: %.1f%% of one core per second of sensor data (aim: under 25%%)\n",
              100.0 * at_1x.client_cpu_per_sensor_second);
  std::printf("  latency last datagram -> frame readable at 1x: median %.0f us, p99 %.0f us, max %.0f us "
              "over %zu frames (aim: under 2 ms)\n",
              percentile(at_1x.latencies_us, 0.5), percentile(at_1x.latencies_us, 0.99),
              percentile(at_1x.latencies_us, 1.0), at_1x.latencies_us.size());

  // Memory over a run at 4x with faults, then over start/stop cycles.
  nimbar_sim::FaultConfig faults;
  faults.seed = 7;
  faults.loss = 0.01;
  faults.duplicate = 0.005;
  faults.reorder = 0.005;
  const int fault_frames = quick ? 20 : static_cast<int>(seconds * 4 / 0.1007);
  const RunResult faulty = run(fault_frames, faults, 4.0);
  std::printf("  resident size, %d frames at 4x with faults: %.1f MiB after 3 frames, %.1f MiB at the end "
              "(%+.1f MiB)\n",
              fault_frames, faulty.rss_after_first_frames, faulty.rss_end,
              faulty.rss_end - faulty.rss_after_first_frames);

  auto created = nimbar::NimbarClient::create(client_config(g_port++));
  if (!created) return 1;
  auto& client = **created;
  (void)client.start();
  client.stop();
  const double before = resident_mib();
  for (int i = 0; i < 100; ++i) {
    (void)client.start();
    client.stop();
  }
  std::this_thread::sleep_for(milliseconds(200));
  std::printf("  resident size over 100 start/stop cycles: %.1f MiB before, %.1f MiB after (%+.1f MiB)\n", before,
              resident_mib(), resident_mib() - before);
  return 0;
}
