// Reading a data log file: open and validate the prefix and file header, then
// read frame records one after another behind an 8192-byte read buffer, and
// seek back to the first record. Everything allocated is bounded by what the
// file holds and by the record-size bound: a payload length larger than the
// rest of the file, or than kMaxRecordLength, is refused before any buffer grows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tamsio_playback_base/data_log_format.hpp"

namespace tamsio::data_log {

// The failures of reading a data log, one text each, shared by the reader and
// the record index: a file that ends `got` bytes into a piece of `wanted`
// bytes; a prefix without "TMSO"; a payload of `size` bytes with only
// `remaining` bytes left in the file; a record length above kMaxRecordLength.
Error short_read_error(size_t got, size_t wanted);
Error bad_signature_error();
Error payload_cut_error(uint32_t size, uint64_t remaining);
Error record_too_long_error(uint32_t size);
// Where a record starts, as every damage text names it: "frame record 5 at byte 4130".
std::string record_place(uint64_t record, uint64_t offset);
// `error` of the record at `offset`: "frame record 5 at byte 4130: {error}".
Error located_error(uint64_t record, uint64_t offset, const Error& error);
// A record header the writer cannot have written (check_frame_header):
// "frame record 5 at byte 4130: {problem}", or "unsupported: frame record ..."
// for a version newer than this reader.
Error record_header_error(uint64_t record, uint64_t offset, const HeaderProblem& problem);
// A record whose length runs past the end of the file although its message
// (`message` bytes) ends before that, `left` bytes after the record header:
// a damaged length that would hide the records after it.
Error length_past_message_error(uint64_t record, uint64_t offset, uint32_t size, uint64_t message, uint64_t left);
// How the tail of a file cut short ends inside record `record`: "frame record
// 7 at byte 4130 has 10 of its 26 header bytes" (`size` nullopt) or "... has
// 512 of its 4096 payload bytes".
std::string cut_tail_text(uint64_t record, uint64_t offset, uint64_t got, std::optional<uint32_t> size);

// The length of the framed Cap'n Proto message at byte `start` of the file on
// `fd`, with `left` bytes from there to the end of the file, as its segment
// table gives it (positioned reads: the descriptor's offset does not move);
// nullopt when the table is not all there or is not a message's.
Result<std::optional<uint64_t>> framed_message_length(int fd, uint64_t start, uint64_t left);

// How a record that does not follow whole ends the file where it stands.
enum class RecordEnd : uint8_t {
  BadHeader,          // a header the writer cannot have written
  Unsupported,        // a version newer than this reader
  TooLong,            // a length above kMaxRecordLength
  LengthPastMessage,  // a length past the end of the file, its message ending before it with bytes after
  PayloadCut,         // a length past the end of the file: the tail of a file cut short
};
struct RecordVerdict {
  RecordEnd end;
  std::optional<Error> damage;  // the text naming the record; nullopt for PayloadCut
};
// Checks record number `record`, whose header `header` stands at `offset`
// with `left` bytes of the file after that header, in the one order every
// reader of the file follows (header, record limit, end of the file): nullopt
// when the whole record follows. Reads `fd` with positioned reads only.
Result<std::optional<RecordVerdict>> check_record(int fd, uint64_t record, uint64_t offset, const FrameLogHeader& header,
                                                  uint64_t left);

// The reusable payload buffer: starts at 1 MiB and, when a payload does not
// fit, doubles until it does (each growth logged at debug level). Never shrinks.
class PayloadBuffer {
 public:
  static constexpr size_t kInitialSize = 1'048'576;

  PayloadBuffer() : bytes_(kInitialSize) {}

  // Grows the buffer to hold `size` bytes.
  void reserve(uint32_t size);
  size_t capacity() const { return bytes_.size(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

class DataLogReader {
 public:
  // EndOfFile: the file ends before the record header; CutHeader: inside it.
  enum class Next { Record, EndOfFile, CutHeader };

  // Opens `path` for reading and validates it: 8 bytes of prefix (a shorter
  // file fails with the read error; a magic other than "TMSO" fails with
  // "Invalid file signature, not a valid Tamsio data log."), then exactly 28
  // bytes of file header whatever the prefix says, whose fields must be
  // possible (check_file_header: its text is the error). Logs what it found at info
  // level. The reader then stands at the first frame record (byte 36).
  static Result<DataLogReader> open(const std::string& path);

  DataLogReader(DataLogReader&& other) noexcept;
  DataLogReader& operator=(DataLogReader&& other) noexcept;
  DataLogReader(const DataLogReader&) = delete;
  DataLogReader& operator=(const DataLogReader&) = delete;
  ~DataLogReader();

  const DataLogPrefix& prefix() const { return prefix_; }
  const DataLogHeader& file_header() const { return header_; }
  // Byte offset of the next unread byte.
  uint64_t position() const { return position_; }
  // The open file, for positioned reads that leave the reader where it is.
  int descriptor() const { return fd_; }

  // Reads exactly 26 bytes of record header, whatever the file header says.
  // EndOfFile when the file ends before them, CutHeader inside them; an I/O
  // error with the system's text when reading fails. The header's fields are
  // not checked here (check_frame_header).
  Result<Next> read_frame_header(FrameLogHeader& out);

  // Reads the `size` payload bytes that follow a record header into `buffer`
  // (grown as needed) and returns them. A length above kMaxRecordLength, or
  // (checked after it) one that the rest of the file cannot hold, is refused
  // before the buffer grows, leaving the reader at the end of the file.
  Result<std::span<const uint8_t>> read_payload(uint32_t size, PayloadBuffer& buffer);

  // Bytes from the read position to the end of the file.
  Result<uint64_t> bytes_left() const;
  // To the end of the file: after damage that hides where the next record is.
  Result<void> skip_to_end();

  // Back to the first frame record; the read buffer's contents are discarded.
  Result<void> seek_to_first_frame();
  // To the record starting at byte `offset` (as the record index gives it);
  // the read buffer's contents are discarded.
  Result<void> seek_to_record(uint64_t offset);

 private:
  explicit DataLogReader(int fd);
  // Reads up to `n` bytes; fewer only at the end of the file.
  Result<size_t> read_up_to(uint8_t* out, size_t n);
  Result<void> seek(uint64_t offset, int whence);

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  uint64_t position_ = 0;
  DataLogPrefix prefix_;
  DataLogHeader header_;
};

}  // namespace tamsio::data_log
