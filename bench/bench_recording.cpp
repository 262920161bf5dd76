// Recording and playback of the 23,040-point test frame, each against a
// baseline doing the file work alone in the same run:
//   BM_PlainWrite  the same record bytes (26-byte header and the encoded
//                  message) written with stdio's buffered fwrite
//   BM_Record      TamsioRecorder::record_frame: encode, write, hand to the OS
//   BM_PlainRead   those bytes read back with fread, header then payload
//   BM_Playback    Playback::next_frame: read and decode into the current frame
// Files live in a scratch directory under the system's temporary directory;
// every 64 frames the file is replaced (outside the timing), so a run never
// holds more than one file of about 70 MB.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamsio_playback_base/data_log_format.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"
#include "tamsio_recorder/recorder.hpp"

namespace {

using namespace tamsio;
namespace fs = std::filesystem;

constexpr int kFramesPerFile = 64;

const TamsioFrame& test_frame() {
  static const TamsioFrame frame = make_test_frame();
  return frame;
}

// The record as the recorder writes it: header, then the message.
const std::vector<uint8_t>& record_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    const auto message = encode_frame(test_frame()).value();
    data_log::FrameLogHeader h;
    h.data_size = static_cast<uint32_t>(message.size());
    h.message_type = 2;
    const auto head = data_log::encode_frame_header(h);
    std::vector<uint8_t> out(head.size() + message.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(message.begin(), message.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return out;
  }();
  return bytes;
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tamsio_bench_XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// A file of kFramesPerFile records, written once, for the reading benchmarks.
const std::string& recorded_file() {
  static const std::string path = [] {
    recorder::RecorderConfig config;
    config.output_path = (scratch() / "read.tmso").string();
    config.timestamp_filename = false;
    auto r = recorder::TamsioRecorder::create(config).value();
    for (int i = 0; i < kFramesPerFile; ++i) (void)r.record_frame(test_frame()).value();
    (void)std::move(r).finalize();
    return config.output_path;
  }();
  return path;
}

void BM_PlainWrite(benchmark::State& state) {
  const auto& bytes = record_bytes();
  const std::string path = (scratch() / "plain.bin").string();
  std::FILE* file = nullptr;
  int in_file = kFramesPerFile;
  for (auto _ : state) {
    if (in_file == kFramesPerFile) {
      state.PauseTiming();
      if (file) std::fclose(file);
      fs::remove(path);
      file = std::fopen(path.c_str(), "wb");
      in_file = 0;
      state.ResumeTiming();
    }
    std::fwrite(bytes.data(), 1, 26, file);
    std::fwrite(bytes.data() + 26, 1, bytes.size() - 26, file);
    ++in_file;
  }
  std::fclose(file);
  fs::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMicrosecond);

void BM_Record(benchmark::State& state) {
  const auto& frame = test_frame();
  recorder::RecorderConfig config;
  config.output_path = (scratch() / "rec.tmso").string();
  config.timestamp_filename = false;
  std::optional<recorder::TamsioRecorder> r;
  int in_file = kFramesPerFile;
  for (auto _ : state) {
    if (in_file == kFramesPerFile) {
      state.PauseTiming();
      if (r) (void)std::move(*r).finalize();
      r.reset();
      fs::remove(config.output_path);
      r.emplace(recorder::TamsioRecorder::create(config).value());
      in_file = 0;
      state.ResumeTiming();
    }
    auto status = r->record_frame(frame);
    benchmark::DoNotOptimize(status);
    ++in_file;
  }
  (void)std::move(*r).finalize();
  fs::remove(config.output_path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(record_bytes().size()));
}
BENCHMARK(BM_Record)->Unit(benchmark::kMicrosecond);

void BM_PlainRead(benchmark::State& state) {
  std::FILE* file = std::fopen(recorded_file().c_str(), "rb");
  std::vector<uint8_t> payload(4 << 20);
  std::fseek(file, static_cast<long>(data_log::kFirstFrameOffset), SEEK_SET);
  for (auto _ : state) {
    std::array<uint8_t, data_log::kFrameHeaderSize> head;
    if (std::fread(head.data(), 1, head.size(), file) != head.size()) {
      std::fseek(file, static_cast<long>(data_log::kFirstFrameOffset), SEEK_SET);
      (void)std::fread(head.data(), 1, head.size(), file);
    }
    const auto h = data_log::decode_frame_header(head);
    const size_t got = std::fread(payload.data(), 1, h.data_size, file);
    benchmark::DoNotOptimize(got);
    benchmark::ClobberMemory();
  }
  std::fclose(file);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(record_bytes().size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

void BM_Playback(benchmark::State& state) {
  playback::Playback p(false);
  (void)p.open_file(recorded_file()).value();
  for (auto _ : state) {
    if (auto error = p.next_frame()) {
      (void)p.reset().value();
      error = p.next_frame();
      if (error) state.SkipWithError(error->debug().c_str());
    }
    benchmark::DoNotOptimize(p.current_frame().points.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(record_bytes().size()));
}
BENCHMARK(BM_Playback)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
