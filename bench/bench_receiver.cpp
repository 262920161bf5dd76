// Receive throughput of the raw data receiver on loopback.
//
// A sender thread streams peaks datagrams to a multicast group on 127.0.0.1 at
// multiples of the sensor's real rate (one peaks datagram every 16,384 ns,
// about 61,035 per second); a receiver with the default settings batches them
// into its channel and a consumer task counts the messages. A run is loss-free
// when every datagram sent arrives in a batch (no sequence gap, no batch
// dropped for backpressure). Printed: per multiple, the achieved send rate,
// loss ("lost": sequence gaps, i.e. dropped by the kernel; "dropped": in
// batches refused by a full channel), and the receiver side's CPU time per
// datagram (process CPU time minus the sender thread's: receive task, consumer
// and runtime) as a share of the sensor's period and against the sender's own
// CPU time per datagram (a loopback send includes the kernel's delivery);
// then the highest loss-free rate.
//
//   bench_receiver [--quick]     --quick: short runs, for a smoke test
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "nimbar_receiver/nimbar_receiver.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "udp_base/udp_sender.hpp"

using namespace std::chrono;
using namespace tamsio;

namespace {

constexpr double kSensorPeriodNs = 16384.0;
constexpr double kSensorRate = 1e9 / kSensorPeriodNs;  // datagrams per second
constexpr int kPort = 47400;
const std::string kGroup = "239.255.44.1";

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<uint8_t> peaks_datagram(uint16_t sequence, uint16_t ramp) {
  nimbar::PeaksRecord r{};
  r.ramp_count = ramp;
  r.laser_waveform = static_cast<uint8_t>(ramp & 1);
  for (size_t ch = 0; ch < nimbar::kChannels; ++ch) {
    r.peaks[ch].nme = 768;
    r.peaks[ch].bin = static_cast<uint16_t>(100 + ch);
    r.peaks[ch].power = 5000;
  }
  std::vector<uint8_t> d(nimbar::kPeaksPacketSize, 0);
  d[0] = nimbar::kOpcodeDsp;
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = static_cast<uint8_t>(sequence >> 8);
  std::memcpy(d.data() + 11, &r, sizeof r);
  return d;
}

struct RunResult {
  double multiple = 0;      // requested
  double achieved = 0;      // achieved send rate / sensor rate
  uint64_t sent = 0;
  uint64_t delivered = 0;   // messages that reached the consumer
  uint64_t lost = 0;        // sequence gaps seen by the receiver (kernel drops)
  uint64_t backpressure = 0;
  double receiver_ns_per_datagram = 0;
  double sender_ns_per_datagram = 0;
  bool loss_free() const { return delivered == sent && lost == 0 && backpressure == 0; }
};

rt::Task<void> count_messages(nimbar::BatchReceiver rx, std::atomic<uint64_t>& delivered) {
  while (auto batch = co_await rx.receive()) delivered.fetch_add(batch->size(), std::memory_order_relaxed);
}

// `multiple` <= 0: as fast as the sender can go.
RunResult run(rt::Runtime& runtime, double multiple, double seconds_to_run) {
  nimbar::ReceiverConfig config;  // defaults: batch 32, 4096-byte buffer, channel of 10
  config.multicast = {kGroup + ":" + std::to_string(kPort), kGroup, "127.0.0.1", std::nullopt};
  config.peaks_per_frame = 512;
  auto receiver = nimbar::NimbarReceiver::create(config, false);
  auto [tx, rx] = rt::make_bounded_channel<nimbar::ReceiverBatch>(config.channel_capacity);
  std::atomic<uint64_t> delivered{0};
  auto consumer = runtime.spawn(count_messages(std::move(rx), delivered));
  if (!receiver || !(*receiver)->start(runtime, std::move(tx))) {
    std::fprintf(stderr, "could not start the receiver\n");
    std::exit(1);
  }
  auto sender = udp::UdpSender::open(udp::MulticastSenderConfig{"127.0.0.1:0", kGroup + ":" + std::to_string(kPort), 1});
  if (!sender) {
    std::fprintf(stderr, "could not open the sender: %s\n", sender.error().message().c_str());
    std::exit(1);
  }

  const double rate = multiple > 0 ? kSensorRate * multiple : 0;
  // Whole frames of 512 ramps, so that the last datagram ends a batch.
  const uint64_t wanted = static_cast<uint64_t>((multiple > 0 ? rate : kSensorRate * 8) * seconds_to_run);
  const uint64_t count = (wanted + 511) / 512 * 512;
  // Datagrams prepared up front, so that the sender measures only sending.
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(1024);
  for (uint16_t i = 0; i < 1024; ++i) datagrams.push_back(peaks_datagram(i, static_cast<uint16_t>(i % 512)));

  RunResult result;
  result.multiple = multiple;
  double sender_cpu = 0;
  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wall_start = steady_clock::now();
  std::thread sending([&] {
    const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = steady_clock::now();
    for (uint64_t i = 0; i < count; ++i) {
      if (rate > 0 && i % 16 == 0) {
        // Paced in groups of 16 datagrams (about 262 us of sensor time at 1x),
        // sleeping in between, so that the sender does not occupy a core.
        const auto due = t0 + nanoseconds(static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate));
        std::this_thread::sleep_until(due);
      }
      auto& d = datagrams[i % 1024];
      d[1] = static_cast<uint8_t>(i);
      d[2] = static_cast<uint8_t>(i >> 8);
      (void)sender->send(std::as_bytes(std::span(d)));
    }
    sender_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  });
  sending.join();
  const double send_seconds = duration<double>(steady_clock::now() - wall_start).count();
  // Wait for the tail: until everything arrived or nothing moved for 200 ms.
  uint64_t last = delivered.load();
  auto last_change = steady_clock::now();
  while (delivered.load() < count) {
    std::this_thread::sleep_for(milliseconds(5));
    const uint64_t now_delivered = delivered.load();
    if (now_delivered != last) {
      last = now_delivered;
      last_change = steady_clock::now();
    } else if (steady_clock::now() - last_change > milliseconds(200)) {
      break;
    }
  }
  const double cpu_total = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;

  const auto stats = (*receiver)->stats();
  result.sent = count;
  result.delivered = delivered.load();
  result.lost = stats.dsp_lost;
  result.backpressure = stats.backpressure_drops;
  result.achieved = static_cast<double>(count) / send_seconds / kSensorRate;
  result.sender_ns_per_datagram = sender_cpu * 1e9 / static_cast<double>(count);
  result.receiver_ns_per_datagram = (cpu_total - sender_cpu) * 1e9 / static_cast<double>(count);

  receiver->reset();
  consumer.abort();
  consumer.wait_for(milliseconds(1000));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double seconds_per_run = quick ? 0.1 : 1.0;
  rt::Runtime runtime;  // one worker per core, as a client has
  std::printf("Raw data receiver throughput on loopback (sensor rate: %.0f peaks datagrams/s, one per %.0f ns)\n",
              kSensorRate, kSensorPeriodNs);
  std::printf("%-10s %-10s %10s %10s %8s %10s %15s %14s %13s %12s\n", "requested", "achieved", "sent", "delivered",
              "lost", "dropped", "receiver ns/dg", "of 16384 ns", "sender ns/dg", "recv/sender");
  double best = 0;            // highest loss-free run
  double all_below = 0;       // highest rate with every run up to it loss-free
  bool clean_so_far = true;
  std::vector<double> multiples = {1, 2, 4, 8, 16, 0};
  for (double m : multiples) {
    RunResult r = run(runtime, m, seconds_per_run);
    char label[32];
    if (m > 0) {
      std::snprintf(label, sizeof label, "%gx", m);
    } else {
      std::snprintf(label, sizeof label, "unpaced");
    }
    std::printf("%-10s %-9.2fx %10lu %10lu %8lu %10lu %15.0f %13.1f%% %13.0f %12.2f%s\n", label, r.achieved,
                static_cast<unsigned long>(r.sent), static_cast<unsigned long>(r.delivered),
                static_cast<unsigned long>(r.lost), static_cast<unsigned long>(r.backpressure),
                r.receiver_ns_per_datagram, 100.0 * r.receiver_ns_per_datagram / kSensorPeriodNs,
                r.sender_ns_per_datagram,
                r.receiver_ns_per_datagram / r.sender_ns_per_datagram, r.loss_free() ? "" : "  LOSS");
    if (r.loss_free() && r.achieved > best) best = r.achieved;
    if (!r.loss_free()) clean_so_far = false;
    if (clean_so_far) all_below = r.achieved;
  }
  std::printf("Highest loss-free rate: %.2f x the sensor rate (every run up to %.2f x loss-free; aim: 4x)\n", best,
              all_below);
  return 0;
}
