// Writing one data log file: the prefix and file header when it is created,
// then one frame record per append, behind an 8192-byte write buffer. Every
// append ends by handing all its bytes to the operating system, so a process
// killed at any instant leaves a file that reads back up to its last complete
// record. A failed append takes its partial bytes back off the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tamsio_playback_base/data_log_format.hpp"

namespace tamsio::data_log {

class DataLogWriter {
 public:
  // Creates `path`, which must not exist yet (an existing file is never
  // overwritten: "Output file {} already exists"), and writes the prefix and the
  // file header stamped with `created` (a time before the Unix epoch is refused).
  // The 36 header bytes reach the operating system before this returns.
  static Result<DataLogWriter> create(const std::string& path, std::chrono::system_clock::time_point created);

  DataLogWriter(DataLogWriter&& other) noexcept;
  DataLogWriter& operator=(DataLogWriter&& other) noexcept;
  DataLogWriter(const DataLogWriter&) = delete;
  DataLogWriter& operator=(const DataLogWriter&) = delete;
  // Pushes any buffered bytes (there are none between appends) and closes the file.
  ~DataLogWriter();

  const std::string& path() const { return path_; }
  // Bytes of complete records and headers in the file.
  uint64_t bytes_written() const { return committed_; }

  // Writes the 26-byte record header and `payload` as one record, then pushes
  // every byte to the file. On failure the file is cut back to its last
  // complete record and the error is the system's text; when even that cut
  // fails, this and every later append fail without writing.
  Result<void> append(const FrameLogHeader& header, std::span<const uint8_t> payload);
  // The same for a payload given in pieces, written one after another.
  Result<void> append(const FrameLogHeader& header, std::span<const std::span<const uint8_t>> payload);

  // Pushes buffered bytes to the file.
  Result<void> flush();

 private:
  DataLogWriter(int fd, std::string path);
  // Appends to the buffer, writing through when it would overflow.
  Result<void> write(std::span<const uint8_t> bytes);
  // Writes the buffer's contents followed by the pieces of `tail` (may be
  // none), in as few system calls as the pieces allow.
  Result<void> write_out(std::span<const std::span<const uint8_t>> tail);
  // After a failed write: drops the buffer and truncates to `committed_`.
  void roll_back();

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buffer_;
  uint64_t committed_ = 0;
  bool damaged_ = false;  // a failed append could not be cut back off
};

}  // namespace tamsio::data_log
