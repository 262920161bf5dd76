// Whole-pipeline throughput: the sensor messages of 10 Hz frames (one
// heartbeat and 6,104 peaks messages each, in batches of 32) run through the
// frame bridge, the spatial outlier filter, the elevation interpolator when
// rows are missing, and the frame assembler, which publishes every frame.
// Reported as messages per second and as a multiple of the sensor's own rate
// of 61,035 peaks messages per second. Copying the same batches runs as a
// baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "nimbar_pipeline/points_pipeline.hpp"

namespace {

using namespace tamsio::nimbar;

constexpr double kSensorMessagesPerSecond = 61035.0;
constexpr uint16_t kPeaksPerFrame = 6104;
constexpr size_t kBatchSize = 32;

// One frame as the sensor scans it: 16 pairs (one per switch setting) per
// azimuth column, the beam stepping once per column, ranges that vary smoothly
// over the scene with a little noise, a few channels without a return.
std::vector<ReceiverBatch> make_frame() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-1, 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<uint32_t> power(5000, 300000);
  std::vector<ReceiverMessage> messages;
  HealthRecord h{};
  h.frame = 1;
  h.peaks.mirror_dir = 1;
  messages.push_back(h);
  for (uint16_t ramp = 0; ramp < kPeaksPerFrame; ramp += 2) {
    const int column = ramp >> 5;
    const uint8_t switch_setting = static_cast<uint8_t>((ramp / 2) % 16);
    PeaksRecord up{};
    up.set_timestamp_ns(1'700'000'000'000'000'000ull + uint64_t{ramp} * 16384);
    up.ramp_count = ramp;
    up.laser_waveform = 0;
    up.beamsteer = static_cast<int16_t>(-20000 + column * 200);
    up.switch_setting = switch_setting;
    up.mirror_dir = 1;
    PeaksRecord down = up;
    down.set_timestamp_ns(up.timestamp_ns() + 16384);
    down.ramp_count = static_cast<uint16_t>(ramp + 1);
    down.laser_waveform = 1;
    for (size_t c = 0; c < kChannels; ++c) {
      const int beat = 400 + static_cast<int>(c) * 30 + (column % 40) * 4 + switch_setting + noise(rng);
      const int shift = 2 + noise(rng);
      const bool no_return = percent(rng) < 5;
      auto fill = [&](PeakEntry& e, int bin) {
        const uint32_t pw = no_return ? 0 : power(rng);
        e.nme = static_cast<uint16_t>(1200 + percent(rng) * 8);
        e.bin = static_cast<uint16_t>(bin);
        e.power = pw;
        e.power_left = pw / (2 + percent(rng) % 5);
        e.power_right = pw / (2 + percent(rng) % 7);
      };
      fill(up.peaks[c], beat / 2 + shift);
      fill(down.peaks[c], 4096 - beat / 2 + shift);
    }
    messages.push_back(up);
    messages.push_back(down);
  }
  std::vector<ReceiverBatch> batches;
  for (size_t i = 0; i < messages.size(); i += kBatchSize) {
    batches.emplace_back(messages.begin() + static_cast<long>(i),
                         messages.begin() + static_cast<long>(std::min(i + kBatchSize, messages.size())));
  }
  return batches;
}

size_t message_count(const std::vector<ReceiverBatch>& batches) {
  size_t n = 0;
  for (const auto& b : batches) n += b.size();
  return n;
}

PipelineStages make_stages(bool interpolate) {
  DspConfig dsp;
  dsp.peaks_per_frame = kPeaksPerFrame;
  dsp.pfa = 1e-4f;
  VelocityCorrection velocity;
  for (size_t k = 0; k < kCorrectionRows; ++k) {
    velocity.forward[k] = {0.01f * k, 0.002f, -1e-5f};
    velocity.reverse[k] = {-0.01f * k, 0.003f, 2e-5f};
  }
  auto bridge = NimbarBridge::create(dsp, PointBounds{}, velocity, std::nullopt);
  std::optional<ElevationInterpolator> interpolator;
  if (interpolate) {
    ElevationInterpConfig config;
    config.missing_elevations = {2, 66, 130, 200};
    interpolator.emplace(std::move(*ElevationInterpolator::create(config)));
  }
  return PipelineStages{std::move(*bridge), SpatialOutlierFilter(SpatialOutlierConfig{}), std::move(interpolator),
                        FrameAssembler(true)};
}

void report(benchmark::State& state, size_t messages_per_iteration) {
  const double messages = static_cast<double>(state.iterations()) * static_cast<double>(messages_per_iteration);
  state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["x_sensor_rate"] =
      benchmark::Counter(messages / kSensorMessagesPerSecond, benchmark::Counter::kIsRate);
}

void run_pipeline(benchmark::State& state, bool interpolate) {
  std::vector<ReceiverBatch> batches = make_frame();
  PipelineStages stages = make_stages(interpolate);
  LatestFrameReader reader(stages.assembler.slot());
  tamsio::TamsioFrame frame;
  uint64_t frame_number = 1;
  for (auto _ : state) {
    std::get<HealthRecord>(batches[0][0]).frame = frame_number++;
    for (const ReceiverBatch& batch : batches) process_batch(stages, batch);
  }
  if (!reader.read_latest(frame) || frame.points.empty()) state.SkipWithError("no frame published");
  state.counters["points_per_frame"] = static_cast<double>(frame.points.size());
  report(state, message_count(batches));
}

void BM_PipelineDefault(benchmark::State& state) { run_pipeline(state, false); }
BENCHMARK(BM_PipelineDefault)->Unit(benchmark::kMillisecond);

void BM_PipelineWithInterpolator(benchmark::State& state) { run_pipeline(state, true); }
BENCHMARK(BM_PipelineWithInterpolator)->Unit(benchmark::kMillisecond);

// Baseline: copying every batch of the frame once, as the channel hand-over would.
void BM_CopyBatches(benchmark::State& state) {
  const std::vector<ReceiverBatch> batches = make_frame();
  ReceiverBatch target;
  target.reserve(kBatchSize);
  for (auto _ : state) {
    for (const ReceiverBatch& batch : batches) {
      target.assign(batch.begin(), batch.end());
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
  }
  report(state, message_count(batches));
}
BENCHMARK(BM_CopyBatches)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
