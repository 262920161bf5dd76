// The C face of the recorder: creation from plain arguments (0 = no limit,
// sizes in MB), frames handed in as Cap'n Proto messages, the status as a
// code, finalize that frees the handle. No log line about its own failures
// (the recorder logs what it logs); the reason is recorded for
// tamsio_last_error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"
#include "tamsio_api.h"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_recorder/cbind/recorder_handle.hpp"

using tamsio::kRecorderCLogTarget;

using tamsio::c_guard;
using tamsio::cbind::set_last_error;
namespace rec = tamsio::recorder;

namespace {

// Turns the C convention of 0 for no limit into an empty optional: limit(0) is none, limit(500) is
// 500.
template <class T>
std::optional<T> limit(T value) {
  return value == 0 ? std::nullopt : std::optional<T>(value);
}

// The same rule for sizes, with a nonzero count of MB converted to bytes by mb_to_bytes.
std::optional<uint64_t> size_limit(uint64_t megabytes) {
  return megabytes == 0 ? std::nullopt : std::optional<uint64_t>(rec::mb_to_bytes(megabytes));
}

}  // namespace

extern "C" {

TamsioRecorder* tamsio_recorder_create(const char* output_path, bool timestamp_filename, uint32_t frames_per_file,
                                       uint64_t duration_per_file, uint64_t size_per_file_mb,
                                       uint32_t max_total_frames, uint64_t max_total_duration,
                                       uint64_t max_total_size_mb, uint64_t buffer_size_mb) {
  return c_guard("tamsio_recorder_create", [&]() -> TamsioRecorder* {
    // A null or non-UTF-8 path returns null with the reason in the last error, before any
    // configuration is built.
    if (!output_path) {
      set_last_error("tamsio_recorder_create: null output path");
      return nullptr;
    }
    std::string path(output_path);
    if (!tamsio::is_valid_utf8(path)) {
      set_last_error("tamsio_recorder_create: output path contains invalid UTF-8");
      return nullptr;
    }
    rec::RecorderConfig config;
    config.output_path = std::move(path);
    config.timestamp_filename = timestamp_filename;
    config.frames_per_file = limit(frames_per_file);
    config.duration_per_file = limit(duration_per_file);
    config.size_per_file = size_limit(size_per_file_mb);
    config.max_total_frames = limit(max_total_frames);
    config.max_total_duration = limit(max_total_duration);
    config.max_total_size = size_limit(max_total_size_mb);
    // The buffer size has no zero-means-none rule; it is converted as given and passed with
    // everything else to TamsioRecorder::create, which validates the whole configuration.
    config.buffer_size = rec::mb_to_bytes(buffer_size_mb);
    TLOG_INFO(kRecorderCLogTarget, "Creating TamsioRecorder with config:\n{}", rec::display(config));
    auto recorder = rec::TamsioRecorder::create(std::move(config));
    if (!recorder) {
      set_last_error(fmt::format("tamsio_recorder_create: {}", recorder.error().chain()));
      return nullptr;
    }
    // The handle is a heap allocation that only tamsio_recorder_finalize deletes.
    return new TamsioRecorder{std::move(*recorder)};
  });
}

int32_t tamsio_recorder_record_frame(TamsioRecorder* recorder, const uint8_t* data, size_t len) {
  return c_guard("tamsio_recorder_record_frame", [&]() -> int32_t {
    // Null pointers give -2, kept apart from -1, which means the bytes failed to decode or the
    // recorder failed to write.
    if (!recorder || !data) {
      set_last_error(fmt::format("tamsio_recorder_record_frame: null {}", recorder ? "data" : "recorder"));
      return -2;
    }
    auto frame = tamsio::decode_frame(std::span<const uint8_t>(data, len));
    if (!frame) {
      set_last_error(fmt::format("tamsio_recorder_record_frame: {}", frame.error().chain()));
      return -1;
    }
    auto status = recorder->recorder.record_frame(*frame);
    if (!status) {
      set_last_error(fmt::format("tamsio_recorder_record_frame: {}", status.error().chain()));
      return -1;
    }
    // Maps the recorder's status to 0 (written), 1 (written as the first frame of a new file) or 2
    // (a total limit is reached).
    switch (*status) {
      case rec::RecordStatus::Ok: return 0;
      case rec::RecordStatus::Split: return 1;
      case rec::RecordStatus::Stop: return 2;
    }
    return -1;
  });
}

int32_t tamsio_recorder_finalize(TamsioRecorder* recorder) {
  return c_guard("tamsio_recorder_finalize", [&]() -> int32_t {
    if (!recorder) {
      set_last_error("tamsio_recorder_finalize: null recorder");
      return -1;
    }
    // The recorder is moved out and the handle deleted whatever finalize returns, so after any
    // call with a non-null handle the pointer must not be used again; 1 is success, 0 a failure
    // whose reason is recorded.
    auto finalized = std::move(recorder->recorder).finalize();
    delete recorder;
    if (!finalized) set_last_error(fmt::format("tamsio_recorder_finalize: {}", finalized.error().chain()));
    return finalized ? 1 : 0;
  });
}

int64_t tamsio_recorder_frames_recorded(const TamsioRecorder* recorder) {
  return c_guard("tamsio_recorder_frames_recorded", [&]() -> int64_t {
    // -1 stands for a null handle, here and in tamsio_recorder_split_count.
    return recorder ? static_cast<int64_t>(recorder->recorder.frames_recorded()) : -1;
  });
}

int64_t tamsio_recorder_split_count(const TamsioRecorder* recorder) {
  return c_guard("tamsio_recorder_split_count", [&]() -> int64_t {
    return recorder ? static_cast<int64_t>(recorder->recorder.split_count()) : -1;
  });
}

const char* tamsio_recorder_file_path(const TamsioRecorder* recorder, uint64_t index) {
  return c_guard("tamsio_recorder_file_path", [&]() -> const char* {
    // Null for a null handle or for an index past the files created so far; the returned text
    // belongs to the recorder and goes away when tamsio_recorder_finalize deletes the handle.
    if (!recorder || index >= recorder->recorder.paths().size()) return nullptr;
    return recorder->recorder.paths()[index].c_str();
  });
}

}  // extern "C"
