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

void PayloadBuffer::reserve(uint32_t size) {
  if (size <= bytes_.size()) return;
  size_t grown = bytes_.size();
  while (grown < size) grown *= 2;
  TLOG_DEBUG(kDataLogReaderLogTarget, "Growing frame buffer from {} to {} bytes", bytes_.size(), grown);
  // The old contents are not needed: a payload is read whole after growing.
  bytes_ = std::vector<uint8_t>();
  bytes_.resize(grown);
}

DataLogReader::DataLogReader(int fd) : fd_(fd), buffer_(kIoBufferSize) {}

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
  if (path.find('\0') != std::string::npos) return Error(std::string(kNulInFileName));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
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
  got = reader.read_up_to(header_bytes.data(), header_bytes.size());
  if (!got) return std::move(got).error();
  if (*got < header_bytes.size()) return short_read_error(*got, header_bytes.size());
  reader.header_ = decode_file_header(header_bytes);
  TLOG_INFO(kDataLogReaderLogTarget, "Log created at: {}.{:09}", reader.header_.created_seconds, reader.header_.created_nanoseconds);
  TLOG_INFO(kDataLogReaderLogTarget, "Logged using API version: {}", unpack_version(reader.header_.api_version).short_text());
  return reader;
}

Result<size_t> DataLogReader::read_up_to(uint8_t* out, size_t n) {
  size_t got = std::min(n, buffer_len_ - buffer_pos_);
  std::memcpy(out, buffer_.data() + buffer_pos_, got);
  buffer_pos_ += got;
  while (got < n) {
    const size_t wanted = n - got;
    // Large reads go straight into the destination; small ones refill the buffer.
    const bool direct = wanted >= buffer_.size();
    uint8_t* target = direct ? out + got : buffer_.data();
    const ssize_t r = ::read(fd_, target, direct ? wanted : buffer_.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      position_ += got;
      return Error(os_error_text(errno));
    }
    if (r == 0) break;
    if (direct) {
      got += static_cast<size_t>(r);
    } else {
      buffer_len_ = static_cast<size_t>(r);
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
  if (*got < bytes.size()) return Next::EndOfFile;
  out = decode_frame_header(bytes);
  return Next::Record;
}

Result<std::span<const uint8_t>> DataLogReader::read_payload(uint32_t size, PayloadBuffer& buffer) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error(os_error_text(errno));
  const uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t remaining = file_size > position_ ? file_size - position_ : 0;
  if (size > remaining) {
    // The record is cut short (or its length is corrupt): give up on it and
    // stand at the end of the file, without growing the buffer.
    if (auto r = seek(0, SEEK_END); !r) return std::move(r).error();
    return payload_cut_error(size, remaining);
  }
  if (size > kMaxRecordLength) {
    // A length the file's apparent size allows (a sparse file) but no frame
    // record can have: the records after it cannot be found either.
    if (auto r = seek(0, SEEK_END); !r) return std::move(r).error();
    return record_too_long_error(size);
  }
  buffer.reserve(size);
  auto got = read_up_to(buffer.data(), size);
  if (!got) return std::move(got).error();
  if (*got < size) return short_read_error(*got, size);
  return std::span<const uint8_t>(buffer.data(), size);
}

Result<void> DataLogReader::seek(uint64_t offset, int whence) {
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return Error(os_error_text(errno));
  buffer_pos_ = buffer_len_ = 0;
  position_ = static_cast<uint64_t>(at);
  return {};
}

Result<void> DataLogReader::seek_to_first_frame() { return seek(kFirstFrameOffset, SEEK_SET); }

Result<void> DataLogReader::seek_to_record(uint64_t offset) { return seek(offset, SEEK_SET); }

}  // namespace tamsio::data_log
