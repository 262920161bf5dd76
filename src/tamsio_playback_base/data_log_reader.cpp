/*
 * Reads a data log. open validates the prefix and file header through a buffered sequential
 * reader, then callers alternate read_frame_header and read_payload record by record, and
 * check_record decides how a record that does not fit ends the file. position_ counts bytes handed
 * to callers, not the descriptor's offset, which runs ahead by whatever sits unread in the
 * 8192-byte buffer. bytes_left compares that position with the file size from fstat, and every
 * seek empties the buffer. check_record and framed_message_length use pread only, so they can
 * inspect the bytes after a header without disturbing the buffered reader.
 */
#include "tamsio_playback_base/data_log_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/read_file.hpp"

namespace tamsio::data_log {

Error short_read_error(size_t got, size_t wanted) {
  return Error(fmt::format("Unexpected end of file: {} of {} bytes read", got, wanted));
}

Error bad_signature_error() { return Error("Invalid file signature, not a valid Tamsio data log."); }

Error payload_cut_error(uint32_t size, uint64_t remaining) {
  return Error(
      fmt::format("Unexpected end of file: frame payload of {} bytes, {} bytes left in the file", size, remaining));
}

Error record_too_long_error(uint32_t size) {
  return Error(fmt::format("Record length of {} bytes is above the limit of {} bytes", size, kMaxRecordLength));
}

std::string record_place(uint64_t record, uint64_t offset) {
  return fmt::format("frame record {} at byte {}", record, offset);
}

Error located_error(uint64_t record, uint64_t offset, const Error& error) {
  return Error(fmt::format("{}: {}", record_place(record, offset), error.message()));
}

// The "unsupported: " prefix comes before the record's place, so callers can tell a newer version
// from damage by the start of the text.
Error record_header_error(uint64_t record, uint64_t offset, const HeaderProblem& problem) {
  return Error(fmt::format("{}{}: {}", problem.unsupported ? "unsupported: " : "", record_place(record, offset),
                           problem.text));
}

// Example: left 100, message 48, gives "48 bytes and 52 more bytes follow it".
Error length_past_message_error(uint64_t record, uint64_t offset, uint32_t size, uint64_t message, uint64_t left) {
  return Error(fmt::format("{}: its length says {} payload bytes, past the end of the file, but its message ends "
                           "after {} bytes and {} more bytes follow it",
                           record_place(record, offset), size, message, left - message));
}

std::string cut_tail_text(uint64_t record, uint64_t offset, uint64_t got, std::optional<uint32_t> size) {
  if (!size) return fmt::format("{} has {} of its {} header bytes", record_place(record, offset), got, kFrameHeaderSize);
  return fmt::format("{} has {} of its {} payload bytes", record_place(record, offset), got, *size);
}

namespace {

// Reads exactly out.size() bytes at `offset`; false when the file ends first.
Result<bool> pread_exactly(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // pread takes its own offset, so the descriptor's position and the reader's buffer are
    // untouched; the loop resumes partial reads at offset + got.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    // End of file: returns false, and `out` may hold a partial read.
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// More segments than any frame message has: not a message's table.
constexpr uint64_t kMaxSegments = 512;

}  // namespace

// Cap'n Proto framing: 4 bytes of segment count minus one, 4 bytes per segment size in words,
// padded to a multiple of 8.
Result<std::optional<uint64_t>> framed_message_length(int fd, uint64_t start, uint64_t left) {
  std::array<uint8_t, 4> head{};
  if (left < head.size()) return std::optional<uint64_t>();
  auto got = pread_exactly(fd, start, head);
  if (!got) return std::move(got).error();
  if (!*got) return std::optional<uint64_t>();
  const uint64_t segments =
      static_cast<uint64_t>(head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24)) + 1;
  // Also bounds the allocation of `sizes` below to 2048 bytes, whatever the first word says.
  if (segments > kMaxSegments) return std::optional<uint64_t>();
  // Example: 1 segment gives (4+4+7)/8*8 = 8 table bytes; 2 segments give (4+8+7)/8*8 = 16.
  const uint64_t table = (4 + 4 * segments + 7) / 8 * 8;
  if (table > left) return std::optional<uint64_t>();
  std::vector<uint8_t> sizes(4 * segments);
  got = pread_exactly(fd, start + 4, sizes);
  if (!got) return std::move(got).error();
  if (!*got) return std::optional<uint64_t>();
  uint64_t words = 0;
  for (uint64_t k = 0; k < segments; ++k) {
    words += static_cast<uint64_t>(sizes[4 * k]) | (static_cast<uint64_t>(sizes[4 * k + 1]) << 8) |
             (static_cast<uint64_t>(sizes[4 * k + 2]) << 16) | (static_cast<uint64_t>(sizes[4 * k + 3]) << 24);
  }
  // Example: one segment of 5 words gives 8 + 40 = 48 bytes. The body is not read, so this is the
  // table's claim only.
  return std::optional<uint64_t>(table + 8 * words);
}

// Returns an Error only when a read of the file fails; every finding about the record is a
// verdict.
Result<std::optional<RecordVerdict>> check_record(int fd, uint64_t record, uint64_t offset, const FrameLogHeader& header,
                                                  uint64_t left) {
  if (const auto problem = check_frame_header(header, offset)) {
    return std::optional<RecordVerdict>(RecordVerdict{problem->unsupported ? RecordEnd::Unsupported : RecordEnd::BadHeader,
                                                      record_header_error(record, offset, *problem)});
  }
  // The record limit first: a length no record can have says nothing about
  // where the file ends.
  if (header.data_size > kMaxRecordLength) {
    return std::optional<RecordVerdict>(
        RecordVerdict{RecordEnd::TooLong, located_error(record, offset, record_too_long_error(header.data_size))});
  }
  // A record that fits needs no look at its payload, so most records cost no extra read.
  if (header.data_size <= left) return std::optional<RecordVerdict>();
  // A cut tail, unless the record's own message ends before the end of the
  // file with bytes after it: then the length is damaged, and would hide the
  // records after it.
  auto message = framed_message_length(fd, offset + kFrameHeaderSize, left);
  if (!message) return std::move(message).error();
  // Strictly less: a message that ends exactly at the end of the file leaves nothing hidden after
  // it, so it counts as a cut tail. An unreadable table (nullopt) also falls through to
  // PayloadCut.
  if (*message && **message < left) {
    return std::optional<RecordVerdict>(RecordVerdict{
        RecordEnd::LengthPastMessage, length_past_message_error(record, offset, header.data_size, **message, left)});
  }
  // No damage text: a cut tail is how a recording stopped mid-write looks, and callers word it
  // with cut_tail_text.
  return std::optional<RecordVerdict>(RecordVerdict{RecordEnd::PayloadCut, std::nullopt});
}

void PayloadBuffer::reserve(uint32_t size) {
  // Example: 3,000,000 bytes from 1 MiB doubles to 2 MiB, then 4 MiB. Since kMaxRecordLength is 64
  // MiB, read_payload never grows it past six doublings.
  if (size <= bytes_.size()) return;
  size_t grown = bytes_.size();
  while (grown < size) grown *= 2;
  TLOG_DEBUG(kDataLogReaderLogTarget, "Growing frame buffer from {} to {} bytes", bytes_.size(), grown);
  // The old contents are not needed: a payload is read whole after growing.
  bytes_ = std::vector<uint8_t>();
  // resize on the emptied vector allocates and zero-fills once, instead of copying the old bytes
  // into a second live allocation.
  bytes_.resize(grown);
}

// The read buffer starts empty (buffer_pos_ == buffer_len_ == 0), so the first read refills it.
DataLogReader::DataLogReader(int fd) : fd_(fd), buffer_(kIoBufferSize) {}

// The source's descriptor becomes -1, so its destructor does not close the file this reader now
// owns.
DataLogReader::DataLogReader(DataLogReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(other.buffer_pos_),
      buffer_len_(other.buffer_len_),
      position_(other.position_),
      prefix_(other.prefix_),
      header_(other.header_) {}

DataLogReader& DataLogReader::operator=(DataLogReader&& other) noexcept {
  if (this != &other) {
    // The descriptor held before the assignment is closed here, as nothing else owns it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    buffer_pos_ = other.buffer_pos_;
    buffer_len_ = other.buffer_len_;
    position_ = other.position_;
    prefix_ = other.prefix_;
    header_ = other.header_;
  }
  return *this;
}

DataLogReader::~DataLogReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataLogReader> DataLogReader::open(const std::string& path) {
  // c_str would end the name at the NUL and open a different path.
  if (path.find('\0') != std::string::npos) return Error(std::string(kNulInFileName));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  // From here the reader owns fd, so every early return below closes it through the destructor.
  DataLogReader reader(fd);

  std::array<uint8_t, kPrefixSize> prefix_bytes{};
  auto got = reader.read_up_to(prefix_bytes.data(), prefix_bytes.size());
  if (!got) return std::move(got).error();
  if (*got < prefix_bytes.size()) return short_read_error(*got, prefix_bytes.size());
  reader.prefix_ = decode_prefix(prefix_bytes);
  if (reader.prefix_.magic != kMagic) return bad_signature_error();
  TLOG_INFO(kDataLogReaderLogTarget, "Found valid Tamsio data log file: magic {}, file header size {}",
            std::string(reader.prefix_.magic.begin(), reader.prefix_.magic.end()),
            reader.prefix_.file_header_size);

  std::array<uint8_t, kFileHeaderSize> header_bytes{};
  // Always 28 bytes: prefix_.file_header_size is logged but never used to size this read.
  got = reader.read_up_to(header_bytes.data(), header_bytes.size());
  if (!got) return std::move(got).error();
  if (*got < header_bytes.size()) return short_read_error(*got, header_bytes.size());
  reader.header_ = decode_file_header(header_bytes);
  // Only the problem's text becomes the error; the unsupported flag is not passed on.
  if (const auto problem = check_file_header(reader.header_)) return Error(problem->text);
  TLOG_INFO(kDataLogReaderLogTarget, "Log created at: {}.{:09}", reader.header_.created_seconds, reader.header_.created_nanoseconds);
  TLOG_INFO(kDataLogReaderLogTarget, "Logged using API version: {}", unpack_version(reader.header_.api_version).short_text());
  return reader;
}

Result<size_t> DataLogReader::read_up_to(uint8_t* out, size_t n) {
  // Serves what the buffer already holds first. When that is not enough the buffer is drained,
  // which the direct path below relies on.
  size_t got = std::min(n, buffer_len_ - buffer_pos_);
  std::memcpy(out, buffer_.data() + buffer_pos_, got);
  buffer_pos_ += got;
  while (got < n) {
    const size_t wanted = n - got;
    // Large reads go straight into the destination; small ones refill the buffer.
    const bool direct = wanted >= buffer_.size();
    // A direct read bypasses the buffer while it is empty, so no buffered bytes are skipped or
    // read twice.
    uint8_t* target = direct ? out + got : buffer_.data();
    const ssize_t r = ::read(fd_, target, direct ? wanted : buffer_.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      // Counts the bytes already copied to `out`, so position() still matches what the caller
      // received.
      position_ += got;
      return Error(os_error_text(errno));
    }
    if (r == 0) break;
    if (direct) {
      got += static_cast<size_t>(r);
    } else {
      buffer_len_ = static_cast<size_t>(r);
      // Example: 26 header bytes wanted and 8192 read leaves buffer_pos_ 26, with 8166 bytes
      // buffered for the next call. A 10-byte read copies all 10 and loops, and a 0-byte read then
      // ends it.
      buffer_pos_ = std::min(wanted, buffer_len_);
      std::memcpy(out + got, buffer_.data(), buffer_pos_);
      got += buffer_pos_;
    }
  }
  position_ += got;
  return got;
}

Result<DataLogReader::Next> DataLogReader::read_frame_header(FrameLogHeader& out) {
  std::array<uint8_t, kFrameHeaderSize> bytes{};
  auto got = read_up_to(bytes.data(), bytes.size());
  if (!got) return std::move(got).error();
  // Zero bytes means a clean end between records; any partial count is a cut header, and those
  // bytes are consumed.
  if (*got == 0) return Next::EndOfFile;
  if (*got < bytes.size()) return Next::CutHeader;
  out = decode_frame_header(bytes);
  return Next::Record;
}

Result<std::span<const uint8_t>> DataLogReader::read_payload(uint32_t size, PayloadBuffer& buffer) {
  // The record limit first: a length no record can have says nothing about
  // where the file ends.
  if (size > kMaxRecordLength) {
    // The records after it cannot be found either.
    if (auto r = skip_to_end(); !r) return std::move(r).error();
    // After skip_to_end, the next read_frame_header returns EndOfFile rather than reading payload
    // bytes as a header.
    return record_too_long_error(size);
  }
  auto remaining = bytes_left();
  if (!remaining) return std::move(remaining).error();
  if (size > *remaining) {
    // The record is cut short (or its length is corrupt): give up on it and
    // stand at the end of the file, without growing the buffer.
    if (auto r = skip_to_end(); !r) return std::move(r).error();
    return payload_cut_error(size, *remaining);
  }
  buffer.reserve(size);
  auto got = read_up_to(buffer.data(), size);
  if (!got) return std::move(got).error();
  // Reached only when the read returns fewer bytes than bytes_left reported for the file.
  if (*got < size) return short_read_error(*got, size);
  return std::span<const uint8_t>(buffer.data(), size);
}

Result<void> DataLogReader::seek(uint64_t offset, int whence) {
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return Error(os_error_text(errno));
  // Buffered bytes belonged to the old offset and must not be served after the jump.
  buffer_pos_ = buffer_len_ = 0;
  position_ = static_cast<uint64_t>(at);
  return {};
}

Result<uint64_t> DataLogReader::bytes_left() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error(os_error_text(errno));
  // The clamps keep a negative size, or a position past a file that has shrunk, at 0 rather than
  // wrapping.
  const uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return file_size > position_ ? file_size - position_ : 0;
}

Result<void> DataLogReader::skip_to_end() { return seek(0, SEEK_END); }

Result<void> DataLogReader::seek_to_first_frame() { return seek(kFirstFrameOffset, SEEK_SET); }

Result<void> DataLogReader::seek_to_record(uint64_t offset) { return seek(offset, SEEK_SET); }

}  // namespace tamsio::data_log
