// The recorder: writes frames to data log files on the caller's thread,
// splits the recording into a new file when a per-file limit (frames, open
// duration, size) is reached, and answers STOP once a total limit is reached.
// Files are named from the base path, the recording's start time and a file
// index, and an existing file is never overwritten. Every frame reaches the
// operating system before record_frame returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_proto/frame_encoder.hpp"
#include "tamsio_playback_base/data_log_writer.hpp"
#include "tamsio_recorder/recorder_config.hpp"

namespace tamsio::recorder {

// The outcome of a frame handed to the recorder.
enum class RecordStatus {
  Ok,     // written; carry on
  Split,  // written as the first frame of a new file
  Stop,   // a total limit is reached: written if this frame reached it, else not written
};

// Why a recording was split or stopped; only the log lines say it.
enum class LimitReason { Frames, Duration, Size };
// "frame limit reached", "duration limit reached", "file size limit reached".
const char* limit_reason_text(LimitReason reason);

// The clocks the recorder reads; tests put in their own.
struct RecorderClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class TamsioRecorder {
 public:
  // Validates `config` (see validate()), allocates the encoding buffer, takes
  // the recording's start times and opens the first file. Fails with the
  // validation error or the error of naming or creating the first file.
  static Result<TamsioRecorder> create(RecorderConfig config, RecorderClock clock = {});

  TamsioRecorder(TamsioRecorder&&) noexcept = default;
  TamsioRecorder& operator=(TamsioRecorder&&) noexcept = default;
  // Dropping a recorder without finalize closes its file without the final log lines.
  ~TamsioRecorder() = default;

  // Writes `frame` as one record, after checking the total limits (STOP,
  // nothing written) and the per-file limits (switch to a new file first);
  // then checks the totals again. Refuses, before anything else, a frame whose
  // message type is not TamsioFrame. Fails with "Buffer too small" for a frame
  // larger than the encoding buffer, with the record-size error for a message
  // above data_log::kMaxRecordLength, with the I/O error of a failed write or
  // file switch, or with "Cannot record frame {}: no active file writer" after
  // a failed switch when no per-file limit asks for another; a failure leaves
  // the counters unchanged.
  Result<RecordStatus> record_frame(const TamsioFrame& frame);

  // Closes the current file and logs the recording's totals. A failure to push
  // the last bytes is returned after closing the file. The recorder must not be
  // used afterwards.
  Result<void> finalize() &&;

  // Frames written in the whole recording.
  uint64_t frames_recorded() const { return frames_recorded_; }
  // Files created so far.
  uint64_t split_count() const { return split_count_; }
  const RecorderConfig& config() const { return config_; }
  // Path of the current file; empty between a failed switch and the next.
  std::string current_path() const { return writer_ ? writer_->path() : std::string(); }
  // Paths of the files created so far, in the order they were created.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  TamsioRecorder(RecorderConfig config, RecorderClock clock);
  std::optional<LimitReason> total_limit_reached() const;
  std::optional<LimitReason> file_limit_reached() const;
  Result<std::string> next_file_path() const;
  Result<void> switch_file();

  RecorderConfig config_;
  RecorderClock clock_;
  // The encoding buffer: each frame's message is built in it and written
  // from it.
  FrameEncoder encoder_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::system_clock::time_point started_wall_;
  std::optional<data_log::DataLogWriter> writer_;
  std::chrono::steady_clock::time_point file_opened_;
  uint64_t bytes_in_file_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t frames_in_file_ = 0;
  uint64_t frames_recorded_ = 0;
  uint64_t split_count_ = 0;
  std::vector<std::string> paths_;
};

}  // namespace tamsio::recorder
