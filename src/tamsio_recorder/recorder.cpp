/*
 * Writes frames into a sequence of data log files: create validates the configuration, notes the
 * monotonic and wall start times and opens the first file, and record_frame encodes each frame and
 * appends it after a log header. Per-file limits on frames, open seconds and bytes make the next
 * frame start a new file, while total limits make record_frame report Stop. Byte counters include
 * each file's space before its first frame, and split_count_ counts files opened, the first
 * included. finalize, callable only on an rvalue, flushes and closes the last file.
 */
#include "tamsio_recorder/recorder.hpp"

#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/read_file.hpp"
#include "tamsio_playback_base/data_log_format.hpp"

namespace tamsio::recorder {

namespace {

// Whole seconds from `since` to `now`, fractions dropped.
uint64_t whole_seconds(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // Truncates toward zero and clamps negatives, so 2.9 s counts as 2 and a 3-second limit trips
  // only after 3 whole seconds.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// The recording's start in local time, "%Y%m%d_%H%M%S".
std::string local_timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[32];
  // strftime returns 0 when the text does not fit, which yields an empty stamp.
  const size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, n);
}

}  // namespace

const char* limit_reason_text(LimitReason reason) {
  switch (reason) {
    case LimitReason::Frames: return "frame limit reached";
    case LimitReason::Duration: return "duration limit reached";
    case LimitReason::Size: return "file size limit reached";
  }
  return "limit reached";
}

TamsioRecorder::TamsioRecorder(RecorderConfig config, RecorderClock clock)
    : config_(std::move(config)), clock_(std::move(clock)), encoder_(config_.buffer_size) {}

Result<TamsioRecorder> TamsioRecorder::create(RecorderConfig config, RecorderClock clock) {
  // Validation comes before construction, so a bad configuration opens no file.
  if (auto valid = validate(config); !valid) return std::move(valid).error();
  TamsioRecorder recorder(std::move(config), std::move(clock));
  // Start times must be set before switch_file, which puts the wall start time into the file name.
  recorder.started_ = recorder.clock_.monotonic();
  recorder.started_wall_ = recorder.clock_.wall();
  if (auto opened = recorder.switch_file(); !opened) return std::move(opened).error();
  return recorder;
}

std::optional<LimitReason> TamsioRecorder::total_limit_reached() const {
  // Checked in this order, so when several totals are reached at once the reason given is frames,
  // then duration, then size.
  if (config_.max_total_frames && frames_recorded_ >= *config_.max_total_frames) return LimitReason::Frames;
  if (config_.max_total_duration && whole_seconds(started_, clock_.monotonic()) >= *config_.max_total_duration) {
    return LimitReason::Duration;
  }
  if (config_.max_total_size && total_bytes_ >= *config_.max_total_size) return LimitReason::Size;
  return std::nullopt;
}

std::optional<LimitReason> TamsioRecorder::file_limit_reached() const {
  if (config_.frames_per_file && frames_in_file_ >= *config_.frames_per_file) return LimitReason::Frames;
  if (config_.duration_per_file && whole_seconds(file_opened_, clock_.monotonic()) >= *config_.duration_per_file) {
    return LimitReason::Duration;
  }
  if (config_.size_per_file && bytes_in_file_ >= *config_.size_per_file) return LimitReason::Size;
  return std::nullopt;
}

Result<std::string> TamsioRecorder::next_file_path() const {
  namespace fs = std::filesystem;
  // Checked before the file system is asked anything: a NUL would cut every
  // name short, the directory's included.
  if (config_.output_path.find('\0') != std::string::npos) return Error(std::string(kNulInFileName));
  const fs::path base(config_.output_path);
  fs::path dir = base.parent_path();
  // A bare file name such as rec.bin has no parent, so its file goes into the current directory.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    TLOG_WARN(kRecorderLogTarget, "Output directory does not exist. Creating: {}", dir.string());
    fs::create_directories(dir, ec);
    if (ec) {
      return Error::wrap(fmt::format("Failed to create output directory: {}", dir.string()),
                         Error(ec.message()));
    }
  }
  std::string name = base.stem().string();
  if (config_.timestamp_filename) name += "_" + local_timestamp(started_wall_);
  // With a per-file limit a three-digit index from split_count_ follows the stem: without a
  // timestamp, rec.bin's first file is rec.000.bin and its second rec.001.bin. All files share the
  // one timestamp of the recording's start.
  if (config_.has_per_file_limit()) name += fmt::format(".{:03}", split_count_);
  name += base.extension().string();
  const fs::path path = dir / name;
  // An existing file, or a symlink even with no target, fails the switch instead of being
  // overwritten.
  if (fs::exists(path, ec) || fs::is_symlink(path, ec)) {
    return Error(fmt::format("Output file {} already exists", path.string()));
  }
  return path.string();
}

Result<void> TamsioRecorder::switch_file() {
  if (writer_) {
    // A failed flush keeps the old writer and its counters in place.
    if (auto flushed = writer_->flush(); !flushed) return flushed;
    TLOG_DEBUG(kRecorderLogTarget, "Closed file: {} ({} frames, {} MB)", writer_->path(), frames_in_file_,
               bytes_in_file_ / kBytesPerMB);
    writer_.reset();
  }
  auto path = next_file_path();
  if (!path) return std::move(path).error();
  TLOG_INFO(kRecorderLogTarget, "Starting new file: {}", *path);
  auto writer = data_log::DataLogWriter::create(*path, clock_.wall());
  if (!writer) return std::move(writer).error();
  writer_ = std::move(*writer);
  paths_.push_back(*path);
  // Each new file starts counted at the offset of its first frame, and the same amount is added to
  // the total.
  bytes_in_file_ = data_log::kFirstFrameOffset;
  total_bytes_ += data_log::kFirstFrameOffset;
  frames_in_file_ = 0;
  file_opened_ = clock_.monotonic();
  ++split_count_;
  return {};
}

Result<RecordStatus> TamsioRecorder::record_frame(const TamsioFrame& frame) {
  // Playback skips any other message type: such a record would be written only
  // to be lost.
  if (frame.header.message_type != MessageType::TamsioFrame) {
    return Error(fmt::format("Cannot record frame {}: message type {} is not a frame (TamsioFrame)",
                             frame.header.frame_index, static_cast<unsigned>(frame.header.message_type)));
  }
  // A total limit already reached returns Stop without writing this frame.
  if (auto limit = total_limit_reached()) {
    TLOG_INFO(kRecorderLogTarget, "Total limit reached: {}", limit_reason_text(*limit));
    return RecordStatus::Stop;
  }

  bool split = false;
  // The split happens before writing, so the frame after a full file opens the next one: with
  // frames_per_file 2, the third frame goes into a new file and returns Split.
  if (auto limit = file_limit_reached()) {
    TLOG_DEBUG(kRecorderLogTarget, "Splitting file due to: {}", limit_reason_text(*limit));
    if (auto switched = switch_file(); !switched) return std::move(switched).error();
    split = true;
  }

  auto size = encoder_.encode(frame);
  if (!size) return std::move(size).error();
  // The largest encoding buffer a valid configuration gives stays within the
  // bound; the check holds whatever the buffer.
  static_assert(kMaxBufferSize <= data_log::kMaxRecordLength);
  if (*size > data_log::kMaxRecordLength) {
    return Error(fmt::format("Cannot record frame {}: its message of {} bytes is above the record limit of {} bytes",
                             frame.header.frame_index, *size, data_log::kMaxRecordLength));
  }

  data_log::FrameLogHeader header;
  header.timestamp_seconds = frame.header.timestamp_seconds;
  header.timestamp_nanoseconds = frame.header.timestamp_nanoseconds;
  header.message_version = data_log::pack_version(frame.header.proto_version);
  // The log index counts frames across the whole recording, not within the file.
  header.frame_index_log = static_cast<uint32_t>(frames_recorded_);
  header.data_size = static_cast<uint32_t>(*size);
  header.message_type = static_cast<uint16_t>(frame.header.message_type);
  if (!writer_) {
    TLOG_ERROR(kRecorderLogTarget, "Cannot record frame {}: no active file writer", frame.header.frame_index);
    return Error(fmt::format("Cannot record frame {}: no active file writer", frame.header.frame_index));
  }
  if (auto written = writer_->append(header, encoder_.pieces()); !written) {
    return std::move(written).error();
  }

  const uint64_t record_bytes = data_log::kFrameHeaderSize + *size;
  bytes_in_file_ += record_bytes;
  total_bytes_ += record_bytes;
  ++frames_in_file_;
  ++frames_recorded_;

  // Checked again after writing so the frame that reaches a total returns Stop: with
  // max_total_frames 3 the third frame is written and returns Stop, and Stop outranks Split.
  if (auto limit = total_limit_reached()) {
    TLOG_INFO(kRecorderLogTarget, "Total limit reached: {}", limit_reason_text(*limit));
    return RecordStatus::Stop;
  }
  return split ? RecordStatus::Split : RecordStatus::Ok;
}

Result<void> TamsioRecorder::finalize() && {
  if (writer_) {
    // On a failed flush the writer is dropped and the error returned, skipping the completion log.
    if (auto flushed = writer_->flush(); !flushed) {
      writer_.reset();
      return flushed;
    }
    TLOG_INFO(kRecorderLogTarget, "Final file: {} ({} frames, {} MB)", writer_->path(), frames_in_file_,
              bytes_in_file_ / kBytesPerMB);
    writer_.reset();
  }
  TLOG_INFO(kRecorderLogTarget, "Recording complete: {} total frames in {} files", frames_recorded_, split_count_);
  return {};
}

}  // namespace tamsio::recorder
