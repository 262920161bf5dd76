// The record index of a 1 GB recording of the 23,040-point test frame (about
// 950 records of 1.1 MB), against its baseline in the same run:
//   BM_PlainHeaderReads  one pread of the 26 header bytes per record, stepping
//                        over each payload by the size the header gives
//   BM_RecordIndexBuild  RecordIndex::build on the open file: the same walk,
//                        every field decoded and kept, the file's end described
//   BM_PlaybackFrameCount  Playback::frame_count on a freshly opened file: the
//                        walk as the faces' len() starts it, with the frame table
// The file is written once into a scratch directory under the system's
// temporary directory (TMPDIR) and removed at the end; the walks read it from
// the page cache after a first untimed pass.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsio_playback_base/data_log_format.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_playback_base/record_index.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"

namespace {

using namespace tamsio;
namespace fs = std::filesystem;

constexpr uint64_t kFileBytes = 1ull << 30;

struct Recording {
  fs::path dir;
  std::string path;
  uint64_t records = 0;
};

Recording& recording() {
  static Recording r;
  return r;
}

// Writes records of the test frame until the file holds 1 GB.
bool write_recording() {
  Recording& r = recording();
  std::string pattern = (fs::temp_directory_path() / "tamsio_index_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  r.dir = pattern;
  r.path = (r.dir / "one_gigabyte.tmso").string();
  std::FILE* out = std::fopen(r.path.c_str(), "wb");
  if (out == nullptr) return false;
  const auto message = encode_frame(make_test_frame()).value();
  const auto prefix = data_log::encode_prefix({});
  data_log::DataLogHeader file_header;  // as the recorder writes it
  file_header.created_seconds = 1'700'000'000;
  file_header.api_version = data_log::pack_version(kInterfaceVersion);
  const auto header = data_log::encode_file_header(file_header);
  std::fwrite(prefix.data(), 1, prefix.size(), out);
  std::fwrite(header.data(), 1, header.size(), out);
  uint64_t written = prefix.size() + header.size();
  data_log::FrameLogHeader h;
  h.data_size = static_cast<uint32_t>(message.size());
  h.message_type = 2;
  while (written < kFileBytes) {
    h.timestamp_seconds = 1'700'000'000 + static_cast<int64_t>(r.records / 10);
    h.timestamp_nanoseconds = static_cast<int32_t>(r.records % 10) * 100'000'000;
    h.frame_index_log = static_cast<uint32_t>(r.records);
    const auto head = data_log::encode_frame_header(h);
    std::fwrite(head.data(), 1, head.size(), out);
    std::fwrite(message.data(), 1, message.size(), out);
    written += head.size() + message.size();
    ++r.records;
  }
  return std::fclose(out) == 0;
}

int open_recording() { return ::open(recording().path.c_str(), O_RDONLY | O_CLOEXEC); }

void BM_PlainHeaderReads(benchmark::State& state) {
  const int fd = open_recording();
  const uint64_t size = fs::file_size(recording().path);
  uint64_t records = 0;
  for (auto _ : state) {
    records = 0;
    uint64_t offset = data_log::kFirstFrameOffset;
    std::array<uint8_t, data_log::kFrameHeaderSize> bytes{};
    while (offset + bytes.size() <= size) {
      if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("short read");
        break;
      }
      uint32_t data_size = 0;
      for (int k = 0; k < 4; ++k) data_size |= static_cast<uint32_t>(bytes[20 + k]) << (8 * k);
      offset += bytes.size() + data_size;
      ++records;
    }
    benchmark::DoNotOptimize(records);
  }
  ::close(fd);
  state.counters["records"] = static_cast<double>(records);
}

void BM_RecordIndexBuild(benchmark::State& state) {
  const int fd = open_recording();
  size_t records = 0;
  for (auto _ : state) {
    auto index = data_log::RecordIndex::build(fd);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      break;
    }
    records = index->size();
    benchmark::DoNotOptimize(records);
  }
  ::close(fd);
  state.counters["records"] = static_cast<double>(records);
}

void BM_PlaybackFrameCount(benchmark::State& state) {
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    playback::Playback p(false);
    if (!p.open_file(recording().path)) {
      state.SkipWithError("open failed");
      break;
    }
    state.ResumeTiming();
    auto count = p.frame_count();
    if (!count) {
      state.SkipWithError(count.error().message().c_str());
      break;
    }
    frames = *count;
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = static_cast<double>(frames);
}

BENCHMARK(BM_PlainHeaderReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordIndexBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaybackFrameCount)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!write_recording()) {
    std::fprintf(stderr, "cannot write the 1 GB recording under %s\n", fs::temp_directory_path().c_str());
    return 1;
  }
  // One untimed pass, so that every walk reads the file from the page cache.
  if (auto warm = data_log::RecordIndex::build(recording().path); !warm) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(recording().dir, ec);
  return 0;
}
