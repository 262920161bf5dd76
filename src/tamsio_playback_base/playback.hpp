// Playback of a data log file, frame by frame, on the caller's thread: one
// current frame (optionally stripped of its invalid points), the header of the
// record it came from, and a count of the frames read since the file was
// opened or reset, and the index of the file's records once it is asked for.
// Pacing and looping belong to the faces that need them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "tamsio_playback_base/data_log_format.hpp"
#include "tamsio_playback_base/data_log_reader.hpp"
#include "tamsio_playback_base/record_index.hpp"
#include "tamsio_proto/frame.hpp"

namespace tamsio::playback {

// Why a read gave no frame.
class PlaybackError {
 public:
  enum class Kind {
    EndOfFile,         // the file ends at or inside a record header
    InvalidFrame,      // a frame or record of the wrong message type
    IOError,           // no open file, read or seek failures, a payload cut short
    DeserializeError,  // a record header that cannot be decoded
    ParseError,        // a payload that is not a decodable frame
  };

  static PlaybackError end_of_file() { return PlaybackError(Kind::EndOfFile, {}); }
  PlaybackError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // Empty for EndOfFile.
  const std::string& message() const { return message_; }
  // The variant's name, then the message quoted in parentheses for the
  // variants that carry one: IOError("No file is open"), EndOfFile.
  std::string debug() const;

  bool operator==(const PlaybackError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

class Playback {
 public:
  // A playback with no file open; its current frame is the empty frame.
  explicit Playback(bool filter_points);

  // Opens and validates `path`, replacing (and closing) any open file, and
  // stands at its first frame with a frame count of 0. A failed open changes
  // nothing. The current frame stays as it was.
  Result<void> open_file(const std::string& path);

  // Reads the next record into the current frame. nullopt on success. A
  // record whose message does not fill exactly its stated length is a
  // ParseError naming the record's byte offset and both sizes. On failure the
  // file stays after whatever was consumed: the next record after
  // InvalidFrame or ParseError, the end of the file after a payload cut short
  // or a record length above kMaxRecordLength.
  // After InvalidFrame the current frame holds the rejected frame.
  [[nodiscard]] std::optional<PlaybackError> next_frame();

  // Back to the first frame record with a frame count of 0. Without an open
  // file: "No file is open".
  Result<void> reset();

  bool is_file_open() const { return reader_.has_value(); }
  bool filter_points() const { return filter_points_; }
  const TamsioFrame& current_frame() const { return frame_; }
  // Hands the current frame over without copying it; the current frame is
  // then the empty frame.
  TamsioFrame take_current_frame() { return std::exchange(frame_, TamsioFrame{}); }
  // Frames read successfully since the file was opened or reset.
  uint64_t current_frame_index() const { return frame_count_; }
  // Records whose header was read since the file was opened or reset, those
  // that failed included: the last read, good or bad, was record
  // records_read() - 1 of the file (counting from 0).
  uint64_t records_read() const { return records_read_; }
  // The current record's timestamp in nanoseconds since the epoch.
  uint64_t current_frame_timestamp() const { return record_.timestamp_ns(); }
  const data_log::FrameLogHeader& current_record_header() const { return record_; }
  // The open file's header; nullopt without a file.
  std::optional<data_log::DataLogHeader> file_header() const;

  // The index of the open file's records: walked on the first call after the
  // file is opened, then kept (reset keeps it too), without moving the read
  // position. Holders keep theirs when another file is opened. Without an open
  // file: "No file is open"; a file that cannot be read: the system's text.
  Result<std::shared_ptr<const data_log::RecordIndex>> record_index();

 private:
  bool filter_points_;
  data_log::PayloadBuffer payload_;
  TamsioFrame frame_;
  // The frame before the current one, whose storage the next read reuses.
  TamsioFrame spare_;
  data_log::FrameLogHeader record_;
  std::optional<data_log::DataLogReader> reader_;
  std::shared_ptr<const data_log::RecordIndex> index_;
  uint64_t frame_count_ = 0;
  uint64_t records_read_ = 0;
};

}  // namespace tamsio::playback
