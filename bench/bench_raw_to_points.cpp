// Raw sensor datagrams to frame points on one core: the simulator's datagrams
// of the room scene (6,144 ramps, 24,576 samples per frame) decoded by the
// sensor packet decoder and run through the client's default pipeline (frame
// bridge, spatial outlier filter, frame assembler), which publishes every
// frame. Reported as frame points per second of CPU time; scripts/run-bench.sh
// sets this beside a peer decoder of another sensor's packets
// (bench_peer_decoder.py). Point generation alone runs as a second row.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <variant>
#include <vector>

#include "nimbar_pipeline/points_pipeline.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "nimbar_sim/sensor_stream.hpp"

namespace {

using namespace tamsio::nimbar;

constexpr int kFrames = 4;

std::vector<tamsio::nimbar_sim::Datagram> make_datagrams() {
  tamsio::nimbar_sim::StreamConfig config;
  config.scene.name = "room";
  auto stream = tamsio::nimbar_sim::SensorStream::create(config);
  if (!stream) throw std::runtime_error(stream.error().chain());
  std::vector<tamsio::nimbar_sim::Datagram> out;
  for (int f = 0; f < kFrames; ++f) stream->next_frame(out);
  return out;
}

PipelineStages make_stages() {
  DspConfig dsp;
  dsp.peaks_per_frame = 6144;
  auto stages = PipelineStages::create(dsp, BoundsConfig{}, SpatialOutlierConfig{}, ElevationInterpConfig{},
                                       FrameAssemblerConfig{}, "bench");
  if (!stages) throw std::runtime_error(stages.error().chain());
  return std::move(*stages);
}

void BM_RawToPoints(benchmark::State& state) {
  const auto datagrams = make_datagrams();
  PipelineStages stages = make_stages();
  uint64_t frame_counter = 1;
  const uint64_t points_before = stages.assembler.points_assembled();
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      auto packet = parse_packet(d.view());
      if (!packet) continue;
      if (auto* peaks = std::get_if<PeaksRecord>(&packet->payload)) {
        process_message(stages, *peaks);
      } else if (auto* health = std::get_if<HealthRecord>(&packet->payload)) {
        health->frame = frame_counter++;  // frames count on across iterations
        process_message(stages, *health);
      }
    }
  }
  const double points = static_cast<double>(stages.assembler.points_assembled() - points_before);
  if (points == 0) state.SkipWithError("no frame published");
  state.counters["points_per_s"] = benchmark::Counter(points, benchmark::Counter::kIsRate);
  state.counters["points_per_frame"] = points / static_cast<double>(stages.assembler.frames_assembled());
}
BENCHMARK(BM_RawToPoints)->Unit(benchmark::kMillisecond);

// Point generation alone on the same datagrams: the up- and down-ramps of each
// pair into eight samples.
void BM_PointGenerationOnly(benchmark::State& state) {
  const auto datagrams = make_datagrams();
  std::vector<PeaksRecord> records;
  for (const auto& d : datagrams) {
    auto packet = parse_packet(d.view());
    if (!packet) continue;
    if (auto* peaks = std::get_if<PeaksRecord>(&packet->payload)) records.push_back(*peaks);
    if (auto* health = std::get_if<HealthRecord>(&packet->payload)) records.push_back(health->peaks);
  }
  const DspSettings settings = *DspSettings::create(DspConfig{}, PointBounds{}, std::nullopt, std::nullopt);
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < records.size(); i += 2) {
      auto samples = generate(records[i], records[i + 1], settings);
      benchmark::DoNotOptimize(samples);
    }
  }
  state.counters["points_per_s"] =
      benchmark::Counter(static_cast<double>(records.size() / 2 * kChannels), benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kIsIterationInvariant);
}
BENCHMARK(BM_PointGenerationOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
