// The record index of a data log file: one entry per complete frame record,
// from a single pass over the record headers (payloads are stepped over, never
// read), and what the file holds after the last of them. Finding a record's
// bytes, its frame index or its time then needs no further walk of the file.
// The index is a snapshot: records appended after the walk are not in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tamsio_playback_base/data_log_format.hpp"
#include "tamsio_playback_base/data_log_reader.hpp"

namespace tamsio::data_log {

// The record header's message type of a frame.
inline constexpr uint16_t kFrameMessageType = 2;

// One complete frame record, as its header carries it.
struct RecordEntry {
  uint64_t offset = 0;  // byte offset of the record header in the file
  int64_t timestamp_seconds = 0;
  int32_t timestamp_nanoseconds = 0;
  uint32_t data_size = 0;        // payload bytes after the header
  uint32_t frame_index_log = 0;  // running number of the record in the recording (not the frame's index)
  uint32_t message_version = 0;  // packed
  uint16_t message_type = 0;

  // As FrameLogHeader::timestamp_ns.
  uint64_t timestamp_ns() const {
    return static_cast<uint64_t>(timestamp_seconds) * 1'000'000'000ull +
           static_cast<uint64_t>(static_cast<int64_t>(timestamp_nanoseconds));
  }
  // The timestamp as signed nanoseconds since the epoch, exact for any header.
  __int128 signed_timestamp_ns() const {
    return static_cast<__int128>(timestamp_seconds) * 1'000'000'000 + timestamp_nanoseconds;
  }
  // The header says TamsioFrame: the records playback can yield as frames
  // (every other record is an invalid frame it skips).
  bool holds_frame() const { return message_type == kFrameMessageType; }
  bool operator==(const RecordEntry&) const = default;
};

// What follows the last complete record. Complete and the two cut tails
// (RecordHeaderCut, PayloadCut: a recorder stopped mid-write, a copy cut
// short) end a file readably: its complete frames are used. Every other end is
// damage (RecordIndex::damaged), which playback meets as an error there.
enum class FileEnd : uint8_t {
  Complete,           // nothing: the last record (or the file header) ends the file
  NoSignature,        // shorter than the prefix, or no "TMSO": opening fails
  FileHeaderCut,      // the file header is cut short: opening fails
  RecordHeaderCut,    // part of a record header: playback ends there with end of file
  PayloadCut,         // a record header whose payload is cut short: playback ends there with end of file
  RecordTooLong,      // a record header whose length is above kMaxRecordLength: playback fails
                      // there, and the records after it cannot be found
  LengthPastMessage,  // a record whose length runs past the end of the file although its
                      // message ends before that, with bytes after it: a damaged length that
                      // hides the records after it; playback fails there
  BadFileHeader,      // a file header the writer cannot have written: opening fails
  BadRecordHeader,    // a record header the writer cannot have written: playback fails there
  Unsupported,        // a version newer than this reader, in the file header (opening fails)
                      // or in a record header (playback fails there)
};

class RecordIndex {
 public:
  // Walks the file open on `fd` from its first byte with positioned reads
  // (the descriptor's offset does not move). Damage to the file is described
  // by end(), never an error; the error is the system's text when the file
  // cannot be read.
  static Result<RecordIndex> build(int fd);
  // The same for the file `reader` has open, which stays where it is.
  static Result<RecordIndex> build(const DataLogReader& reader) { return build(reader.descriptor()); }
  // Opens `path` and walks it.
  static Result<RecordIndex> build(const std::string& path);

  std::span<const RecordEntry> records() const { return records_; }
  size_t size() const { return records_.size(); }

  // The file's size when it was walked.
  uint64_t file_size() const { return file_size_; }
  FileEnd end() const { return end_; }
  // First byte after the complete records, the headers before them included:
  // 0 for NoSignature, 8 for FileHeaderCut.
  uint64_t end_offset() const { return end_offset_; }
  // The header of the record the walk ends at: the one whose payload the end
  // of the file cuts short (PayloadCut, LengthPastMessage), whose length is
  // above the limit (RecordTooLong) or whose header is impossible
  // (BadRecordHeader, Unsupported in a record).
  const std::optional<FrameLogHeader>& cut_record() const { return cut_record_; }
  // The file header; nullopt for NoSignature and FileHeaderCut.
  const std::optional<DataLogHeader>& file_header() const { return file_header_; }

  // What playback meets at end_offset(), with its text: the open error for
  // NoSignature, FileHeaderCut, BadFileHeader and Unsupported in the file
  // header, the read error of the record there for the other damage; nullopt
  // where playback ends normally (Complete and the cut tails). The texts of
  // damage to a record name it and its byte ("frame record 5 at byte 4130: ...").
  std::optional<Error> damage() const;
  // Whether the file ends in damage (damage() is set).
  bool damaged() const;
  // Whether opening the file for playback fails (damage before the first record).
  bool refuses_open() const { return damaged() && end_offset_ < kFirstFrameOffset; }
  // How the record after the last complete one is cut short, for a file that
  // ends inside it ("frame record 7 at byte 4130 has 10 of its 26 header
  // bytes", "... has 512 of its 4096 payload bytes"); nullopt otherwise.
  std::optional<std::string> cut_tail() const;

 private:
  std::vector<RecordEntry> records_;
  uint64_t file_size_ = 0;
  FileEnd end_ = FileEnd::Complete;
  uint64_t end_offset_ = 0;
  std::optional<FrameLogHeader> cut_record_;
  std::optional<DataLogHeader> file_header_;
  // The text of LengthPastMessage, BadFileHeader, BadRecordHeader and Unsupported.
  std::string problem_;
};

}  // namespace tamsio::data_log
