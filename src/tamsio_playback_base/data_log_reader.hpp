// Reading a data log file: open and validate the prefix and file header, then
// read frame records one after another behind an 8192-byte read buffer, and
// seek back to the first record. Everything allocated is bounded by what the
// file holds and by the record-size bound: a payload length larger than the
// rest of the file, or than kMaxRecordLength, is refused before any buffer grows.
#pragma once

#include <cstdint>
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
  enum class Next { Record, EndOfFile };

  // Opens `path` for reading and validates it: 8 bytes of prefix (a shorter
  // file fails with the read error; a magic other than "TMSO" fails with
  // "Invalid file signature, not a valid Tamsio data log."), then exactly 28
  // bytes of file header whatever the prefix says. Logs what it found at info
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
  // EndOfFile when the file ends before or inside them; an I/O error with the
  // system's text when reading fails.
  Result<Next> read_frame_header(FrameLogHeader& out);

  // Reads the `size` payload bytes that follow a record header into `buffer`
  // (grown as needed) and returns them. A file that ends inside the payload is
  // an I/O error, and the reader is left at the end of the file. A length that
  // the rest of the file cannot hold, or above kMaxRecordLength, is refused
  // before the buffer grows, leaving the reader at the end of the file too.
  Result<std::span<const uint8_t>> read_payload(uint32_t size, PayloadBuffer& buffer);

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
