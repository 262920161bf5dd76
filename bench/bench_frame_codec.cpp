// Encoding and decoding of the 23,040-point test frame, against a memcpy of
// as many bytes as the encoded message holds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"

namespace {

// Built once on first use and shared by every benchmark, so making the 23,040 points is never
// timed.
const tamsio::TamsioFrame& test_frame() {
  static const tamsio::TamsioFrame frame = tamsio::make_test_frame();
  return frame;
}

// Encoded once; its size is the byte count all four benchmarks report, so their rates compare the
// same amount of data.
const std::vector<uint8_t>& encoded() {
  static const std::vector<uint8_t> bytes = tamsio::encode_frame(test_frame()).value();
  return bytes;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = encoded();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    // DoNotOptimize and ClobberMemory below keep the compiler from dropping this copy as a dead
    // store.
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy);

void BM_EncodeFrame(benchmark::State& state) {
  const auto& frame = test_frame();
  for (auto _ : state) {
    // Each call returns a fresh result, so its allocation is timed too.
    auto bytes = tamsio::encode_frame(frame);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded().size()));
}
BENCHMARK(BM_EncodeFrame);

void BM_SerializeInto(benchmark::State& state) {
  const auto& frame = test_frame();
  // Sized once outside the loop, so serialize_into writes into existing memory and no allocation
  // is timed.
  std::vector<uint8_t> buffer(encoded().size());
  for (auto _ : state) {
    auto n = tamsio::serialize_into(frame, buffer);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded().size()));
}
BENCHMARK(BM_SerializeInto);

void BM_DecodeFrame(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    // Decodes the same shared bytes every iteration.
    auto frame = tamsio::decode_frame(bytes);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeFrame);

}  // namespace

BENCHMARK_MAIN();
