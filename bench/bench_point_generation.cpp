// Point generation throughput: `generate` on a rotating set of realistic ramp
// pairs (all corrections on, SNR threshold and bounds set), reported as pairs
// per second and as a multiple of the sensor's own rate of one ramp every
// 16,384 ns, i.e. 30,518 pairs per second. A memcpy of the same bytes (two
// records in, eight samples out) runs as a baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "nimbar_dsp/point_generation.hpp"

namespace {

using namespace tamsio::nimbar;

constexpr double kSensorPairsPerSecond = 30518.0;
constexpr size_t kPairs = 4096;

struct Pair {
  PeaksRecord up;
  PeaksRecord down;
};

// Pairs as the sensor sends them: a sweep of beam positions and switch
// settings, peaks at ranges from a few metres to about 200 m with small
// Doppler shifts, a few channels without a return.
std::vector<Pair> make_pairs() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> range_bins(20, 1600);
  std::uniform_int_distribution<int> doppler_bins(-40, 40);
  std::uniform_int_distribution<uint32_t> power(2000, 400000);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<Pair> pairs(kPairs);
  for (size_t i = 0; i < kPairs; ++i) {
    Pair& p = pairs[i];
    const uint16_t ramp = static_cast<uint16_t>((2 * i) % 8192);
    const int16_t beamsteer = static_cast<int16_t>(-22500 + static_cast<int>((i * 11) % 45000));
    const uint8_t switch_setting = static_cast<uint8_t>(i % 16);
    for (PeaksRecord* r : {&p.up, &p.down}) {
      std::memset(r, 0, sizeof *r);
      r->set_timestamp_ns(1'700'000'000'000'000'000ull + i * 32768);
      r->beamsteer = beamsteer;
      r->switch_setting = switch_setting;
      r->mirror_dir = 1;
    }
    p.up.ramp_count = ramp;
    p.up.laser_waveform = 0;
    p.down.ramp_count = static_cast<uint16_t>(ramp + 1);
    p.down.laser_waveform = 1;
    for (size_t c = 0; c < kChannels; ++c) {
      const int beat = range_bins(rng);
      const int shift = doppler_bins(rng);
      const bool no_return = percent(rng) < 5;
      auto fill = [&](PeakEntry& e, int bin) {
        const uint32_t pw = no_return ? 0 : power(rng);
        e.nme = static_cast<uint16_t>(1200 + percent(rng) * 8);
        e.bin = static_cast<uint16_t>(bin);
        e.power = pw;
        e.power_left = pw / (2 + percent(rng) % 5);
        e.power_right = pw / (2 + percent(rng) % 7);
      };
      fill(p.up.peaks[c], beat / 2 + shift);
      fill(p.down.peaks[c], 4096 - beat / 2 + shift);
    }
  }
  return pairs;
}

DspSettings make_settings() {
  DspConfig config;
  config.pfa = 1e-4f;
  VelocityCorrection velocity;
  ReflectanceScale scale;
  for (size_t k = 0; k < kCorrectionRows; ++k) {
    velocity.forward[k] = {0.01f * k, 0.002f, -1e-5f};
    velocity.reverse[k] = {-0.01f * k, 0.003f, 2e-5f};
    scale.factors[k] = 0.9f + 0.001f * k;
  }
  PointBounds bounds;
  bounds.range_min = 0.5f;
  bounds.range_max = 250.0f;
  bounds.doppler_min = -40.0f;
  bounds.doppler_max = 40.0f;
  bounds.azimuth_min = -1.0f;
  bounds.azimuth_max = 1.0f;
  return *DspSettings::create(config, bounds, velocity, scale);
}

void report(benchmark::State& state) {
  const double pairs = static_cast<double>(state.iterations());
  state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
  state.counters["x_sensor_rate"] = benchmark::Counter(pairs / kSensorPairsPerSecond, benchmark::Counter::kIsRate);
}

void BM_GeneratePair(benchmark::State& state) {
  const std::vector<Pair> pairs = make_pairs();
  const DspSettings settings = make_settings();
  size_t i = 0;
  for (auto _ : state) {
    const Pair& p = pairs[i];
    PointSamples samples = generate(p.up, p.down, settings);
    benchmark::DoNotOptimize(samples);
    i = (i + 1) % kPairs;
  }
  report(state);
}
BENCHMARK(BM_GeneratePair);

// Baseline: copying the bytes that one pair moves.
void BM_MemcpyPairBytes(benchmark::State& state) {
  const std::vector<Pair> pairs = make_pairs();
  PointSamples out;
  size_t i = 0;
  for (auto _ : state) {
    const Pair& p = pairs[i];
    std::memcpy(&out, &p, sizeof out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) % kPairs;
  }
  report(state);
}
BENCHMARK(BM_MemcpyPairBytes);

}  // namespace

BENCHMARK_MAIN();
