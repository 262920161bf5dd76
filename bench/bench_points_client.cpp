// Point-stream client throughput on one core: the point-group datagrams of
// 23,040-point frames (720 groups each, the simulator's room scene) run
// through the receive task's work on each datagram: decoding, the single point
// noise filter and frame assembly, publishing every frame. Reported as groups
// per second and as a multiple of the rate of a sensor sending such frames at
// 10 Hz (7,200 groups per second). Decoding alone, and copying the datagrams
// into a receive buffer, run as baselines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "nimbar_sim/point_groups.hpp"
#include "points_client/group_assembler.hpp"
#include "spn/spn.hpp"
#include "tamsio_proto/point_group.hpp"

namespace {

using namespace tamsio;

constexpr double kSensorGroupsPerSecond = 7200.0;
constexpr uint16_t kRampsPerFrame = 5760;  // 720 groups of eight ramps: 23,040 points
constexpr int kFrames = 3;  // the first is never published, the last only at the next iteration

std::vector<std::vector<uint8_t>> make_datagrams() {
  nimbar_sim::StreamConfig config;
  config.scene.name = "room";
  config.scan.peaks_per_frame = kRampsPerFrame;
  auto stream = nimbar_sim::PointGroupStream::create(config);
  std::vector<PointGroup> groups;
  for (int f = 0; f < kFrames; ++f) stream->next_frame(groups);
  std::vector<std::vector<uint8_t>> out;
  for (const PointGroup& g : groups) out.push_back(*encode_point_group(g));
  return out;
}

void report(benchmark::State& state, size_t groups_per_iteration) {
  const double groups = static_cast<double>(state.iterations()) * static_cast<double>(groups_per_iteration);
  state.counters["groups_per_s"] = benchmark::Counter(groups, benchmark::Counter::kIsRate);
  state.counters["x_sensor_rate"] = benchmark::Counter(groups / kSensorGroupsPerSecond, benchmark::Counter::kIsRate);
}

void run_client(benchmark::State& state, bool noise_filter) {
  const auto datagrams = make_datagrams();
  auto shared = std::make_shared<points::PointsClientShared>(false);
  std::optional<spn::SpnFilter> filter;
  if (noise_filter) filter.emplace(spn::SpnConfig{});
  points::PointGroupAssembler assembler(points::PointsClientOptions{}, std::move(filter), shared);
  const auto now = std::chrono::system_clock::now();
  const auto now_monotonic = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& d : datagrams) assembler.handle(d, false, now, now_monotonic);
  }
  auto frame = shared->latest.copy_latest();
  if (!frame || frame->points.empty()) {
    state.SkipWithError("no frame published");
    return;
  }
  state.counters["points_per_frame"] = static_cast<double>(frame->points.size());
  report(state, datagrams.size());
}

void BM_PointsClientDefault(benchmark::State& state) { run_client(state, true); }
BENCHMARK(BM_PointsClientDefault)->Unit(benchmark::kMillisecond);

void BM_PointsClientWithoutNoiseFilter(benchmark::State& state) { run_client(state, false); }
BENCHMARK(BM_PointsClientWithoutNoiseFilter)->Unit(benchmark::kMillisecond);

// Baseline: decoding alone.
void BM_DecodeGroups(benchmark::State& state) {
  const auto datagrams = make_datagrams();
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      auto g = decode_point_group(d);
      benchmark::DoNotOptimize(g);
    }
  }
  report(state, datagrams.size());
}
BENCHMARK(BM_DecodeGroups)->Unit(benchmark::kMillisecond);

// Baseline: copying each datagram into a receive buffer, as the socket does.
void BM_CopyDatagrams(benchmark::State& state) {
  const auto datagrams = make_datagrams();
  std::vector<uint8_t> buffer(65'512);
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      std::memcpy(buffer.data(), d.data(), d.size());
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
  }
  report(state, datagrams.size());
}
BENCHMARK(BM_CopyDatagrams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
