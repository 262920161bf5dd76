// Playback of a data log file, or of the files of a split recording as one
// sequence, frame by frame on the caller's thread: one current frame
// (optionally stripped of its invalid points), the header of the record it
// came from, and a count of the frames read since the file was opened or reset.
// Random access (the frame count, frame i, seek) goes through the index of the
// files' records, walked on first use. Pacing and looping belong to the faces
// that need them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // Opens `paths` (the files of a split recording, or any list) as one
  // sequence in the given order, replacing any open file, and stands at the
  // first frame of the first file. Every file is checked and its records
  // indexed now; a file that cannot be read, is damaged (RecordIndex::damage:
  // not a data log, an impossible header, a record length above
  // kMaxRecordLength or past its message, ...), or is cut short without being the last one
  // fails the whole open with an error naming it ("PATH: ..."), and then
  // nothing changes. The last file may be cut short at its tail: it is read up
  // to its last complete record, after which reading gives EndOfFile, and
  // cut_tail_warning() says so (logged once at warn level). Read errors name
  // the file they happen in.
  Result<void> open_files(const std::vector<std::string>& paths);

  // Reads the next record into the current frame. nullopt on success. A
  // record whose message does not fill exactly its stated length, or whose
  // time is not its frame's, is a ParseError naming the record. A file cut
  // short inside its last record (its header, or a payload whose message does
  // not end before the end of the file) ends with EndOfFile, after one
  // warning logged and kept in cut_tail_warning(). Damage that hides where
  // the next record starts fails naming the record and stands at the end of
  // the file: a record header the writer cannot have written
  // (DeserializeError, "unsupported: ..." for a newer version), a record
  // length above kMaxRecordLength, or one past the end of the file although
  // its message ends before it (IOError). On other failures the file stays
  // after the failed record. After InvalidFrame the current frame holds the
  // rejected frame.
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
  // For a set opened with open_files, the index of the file being read.
  Result<std::shared_ptr<const data_log::RecordIndex>> record_index();

  // ---- Random access. Frame i is the i-th frame sequential reading from the
  // start yields: the records whose header says TamsioFrame, in file order
  // (records of another type are the invalid frames reading skips). The first
  // call walks the record headers (a set's files are indexed when opened);
  // without an open file each call fails with "No file is open".

  // The number of frames. A damaged file (RecordIndex::damaged) fails with the
  // damage's text, as every random access does: what follows it cannot be found.
  Result<uint64_t> frame_count();
  // Reads frame `i` into `out` exactly as sequential reading would give it
  // (the same filtering, the same errors, for a set prefixed with the file's
  // path). The current frame, the frame count and the read position do not
  // change. `i` past the last frame: IOError "Frame {i} is past the last of {n}
  // frames"; a file that now ends before the frame's record (cut short since it
  // was walked): IOError "Frame {i} at byte {offset}: the file now ends before it".
  [[nodiscard]] std::optional<PlaybackError> read_frame(uint64_t i, TamsioFrame& out);
  // Stands before frame `i`: the next sequential read gives it, and the frame
  // count becomes `i`. `i` equal to the frame count stands at the end. Failure
  // leaves the position as it was.
  Result<void> seek(uint64_t i);
  // The record timestamp of frame `i`, in nanoseconds since the epoch (signed).
  Result<__int128> frame_timestamp(uint64_t i);
  // The frames whose record timestamp t has t0 <= t < t1, in frame order
  // (timestamps need not grow: every frame is looked at).
  Result<std::vector<uint64_t>> frames_between(__int128 t0, __int128 t1);

  // The files being played, in order: the opened file, or a set's files.
  std::vector<std::string> paths() const;
  // For a set whose last file is cut short, or a single file whose cut tail
  // reading has met: "PATH: cut short (frame record 7 at byte 4130 has 512 of
  // its 4096 payload bytes); using the complete frames". nullopt otherwise.
  const std::optional<std::string>& cut_tail_warning() const { return cut_tail_warning_; }
  // The cut tail warning once, when reading met it since the file was opened
  // (a set's is given when it is opened); nullopt otherwise and afterwards.
  std::optional<std::string> take_cut_tail_notice();

 private:
  // One file of what is being played, with its record index once walked.
  struct Member {
    std::string path;
    std::shared_ptr<const data_log::RecordIndex> index;
  };
  // Where frame i lies: the file, the record in it, and the record's number
  // counted across the files.
  struct FramePosition {
    uint32_t member = 0;
    uint64_t record = 0;
    uint64_t record_in_set = 0;
  };

  // The sequential read of the next record of the file being read.
  std::optional<PlaybackError> read_record();
  // Keeps and logs (once) the warning of a cut tail met while reading.
  void met_cut_tail(const std::string& how);
  // Plays `members` from the first record of the first, read through `reader`:
  // what was open before, and every position in it, is forgotten.
  void start(data_log::DataLogReader reader, std::vector<Member> members, bool is_set,
             std::optional<std::string> cut_tail_warning);
  // Opens file `member` of a set for reading, at its first record.
  Result<void> open_member(size_t member);
  // Walks what is not walked yet and lists where each frame lies.
  Result<void> build_frame_positions();
  // `error` with the current file's path in front of its message (sets only).
  PlaybackError in_member(PlaybackError error) const;

  bool filter_points_;
  data_log::PayloadBuffer payload_;
  TamsioFrame frame_;
  // The frame before the current one, whose storage the next read reuses.
  TamsioFrame spare_;
  data_log::FrameLogHeader record_;
  std::optional<data_log::DataLogReader> reader_;
  uint64_t frame_count_ = 0;
  uint64_t records_read_ = 0;
  // records_read_ when the file being read was reached: records before it in a set.
  uint64_t member_first_record_ = 0;

  // What is open: one file (open_file), or the files of a set (open_files).
  std::vector<Member> members_;
  bool is_set_ = false;
  size_t member_ = 0;  // the file being read
  std::optional<std::string> cut_tail_warning_;
  std::optional<std::string> cut_tail_notice_;
  std::optional<std::vector<FramePosition>> frames_;
  // A second engine over the same files for read_frame, so that random reads
  // go through exactly the sequential path without disturbing it.
  std::unique_ptr<Playback> random_;
  std::optional<size_t> random_member_;
};

}  // namespace tamsio::playback
