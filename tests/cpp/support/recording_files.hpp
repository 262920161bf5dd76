// Shared pieces of the recorder and playback tests: a scratch directory that
// is removed afterwards, small frames with distinct content, a fake clock, and
// data log files written record by record with any field values.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsio_playback_base/data_log_format.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"
#include "tamsio_recorder/recorder.hpp"

namespace tamsio::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsio_rec_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // File names in the directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file at `path` with a new one (truncating an existing file
// would make the file system write it back at once on close).
inline void write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A test frame of `points` points whose header and points depend on `index`;
// every third point is invalid (drop code 21).
inline TamsioFrame numbered_frame(uint32_t index, uint32_t points = 16) {
  TestFrameSpec spec;
  spec.timestamp_seconds = 1'700'000'000 + index;
  spec.timestamp_nanoseconds = static_cast<int32_t>(index * 1000 + 5);
  spec.frame_index = index;
  spec.elevations = 1;
  spec.azimuths = points;
  spec.range = 5.0f + static_cast<float>(index);
  TamsioFrame f = make_test_frame(spec);
  for (size_t k = index % 3; k < f.points.size(); k += 3) f.points[k].drop_reason = kDropCodeTestBlanked;
  return f;
}

inline std::vector<uint8_t> encoded(const TamsioFrame& frame) { return encode_frame(frame).value(); }

// `f` with another message type (the type of a record playback skips, say).
inline TamsioFrame with_type(TamsioFrame f, MessageType type) {
  f.header.message_type = type;
  return f;
}

// A monotonic and a wall clock that only move when the test moves them.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
  std::shared_ptr<std::chrono::system_clock::time_point> wall = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::seconds(1'741'944'600) + std::chrono::nanoseconds(123'456'789));

  void advance(std::chrono::steady_clock::duration d) { *now += d; }
  recorder::RecorderClock clock() const {
    return {[n = now] { return *n; }, [w = wall] { return *w; }};
  }
};

// A data log file assembled record by record, with any field values.
struct LogFileBuilder {
  std::vector<uint8_t> bytes;

  // The header the recorder writes: a creation time after 1970 and this
  // interface's version.
  static data_log::DataLogHeader written_header() {
    data_log::DataLogHeader h;
    h.created_seconds = 1'741'944'600;
    h.api_version = data_log::pack_version(kInterfaceVersion);
    return h;
  }

  explicit LogFileBuilder(data_log::DataLogPrefix prefix = {}, data_log::DataLogHeader header = written_header()) {
    append(data_log::encode_prefix(prefix));
    append(data_log::encode_file_header(header));
  }
  template <class Bytes>
  LogFileBuilder& append(const Bytes& more) {
    bytes.insert(bytes.end(), std::begin(more), std::end(more));
    return *this;
  }
  // A record of `payload` whose header says `message_type`, with the time of
  // the frame the payload holds (0 for one that holds none) unless given.
  LogFileBuilder& record(std::span<const uint8_t> payload, uint16_t message_type = 2,
                         std::optional<int64_t> seconds = std::nullopt, int32_t nanoseconds = 0) {
    data_log::FrameLogHeader h;
    if (seconds) {
      h.timestamp_seconds = *seconds;
      h.timestamp_nanoseconds = nanoseconds;
    } else if (auto f = decode_frame(payload)) {
      h.timestamp_seconds = f->header.timestamp_seconds;
      h.timestamp_nanoseconds = f->header.timestamp_nanoseconds;
    }
    h.data_size = static_cast<uint32_t>(payload.size());
    h.message_type = message_type;
    append(data_log::encode_frame_header(h));
    return append(payload);
  }
  LogFileBuilder& frame(const TamsioFrame& f) {
    const auto payload = encoded(f);
    return record(payload, static_cast<uint16_t>(f.header.message_type), f.header.timestamp_seconds,
                  f.header.timestamp_nanoseconds);
  }
  std::string write(const std::string& path) const {
    write_bytes(path, bytes);
    return path;
  }
};

}  // namespace tamsio::test
