#include "tamsio_playback_base/data_log_writer.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/read_file.hpp"
#include "tamsio_proto/version.hpp"

namespace tamsio::data_log {

DataLogWriter::DataLogWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(kIoBufferSize);
}

DataLogWriter::DataLogWriter(DataLogWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      committed_(other.committed_),
      damaged_(other.damaged_) {}

DataLogWriter& DataLogWriter::operator=(DataLogWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    committed_ = other.committed_;
    damaged_ = other.damaged_;
  }
  return *this;
}

DataLogWriter::~DataLogWriter() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

Result<DataLogWriter> DataLogWriter::create(const std::string& path, std::chrono::system_clock::time_point created) {
  if (path.find('\0') != std::string::npos) return Error(std::string(kNulInFileName));
  const auto since_epoch = created.time_since_epoch();
  if (since_epoch.count() < 0) return Error("System time is before the Unix epoch");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();

  // Exclusive creation: a file that appeared since the name was chosen is not
  // truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return Error(fmt::format("Output file {} already exists", path));
    return Error(os_error_text(err));
  }
  DataLogWriter writer(fd, path);
  // A file left half-written would block the next attempt with this name.
  auto fail = [&](Error e) -> Result<DataLogWriter> {
    ::close(std::exchange(writer.fd_, -1));
    ::unlink(path.c_str());
    return e;
  };

  DataLogHeader header;
  header.created_seconds = ns / 1'000'000'000;
  header.created_nanoseconds = static_cast<int32_t>(ns % 1'000'000'000);
  header.api_version = pack_version(kInterfaceVersion);
  const auto prefix = encode_prefix(DataLogPrefix{});
  const auto file_header = encode_file_header(header);
  if (auto r = writer.write(prefix); !r) return fail(std::move(r).error());
  if (auto r = writer.write(file_header); !r) return fail(std::move(r).error());
  if (auto r = writer.flush(); !r) return fail(std::move(r).error());
  writer.committed_ = kFirstFrameOffset;
  return writer;
}

Result<void> DataLogWriter::append(const FrameLogHeader& header, std::span<const uint8_t> payload) {
  const std::span<const uint8_t> pieces[] = {payload};
  return append(header, pieces);
}

Result<void> DataLogWriter::append(const FrameLogHeader& header, std::span<const std::span<const uint8_t>> payload) {
  if (damaged_) {
    return Error(fmt::format("Data log file {} ends in a partial record that could not be removed", path_));
  }
  size_t size = 0;
  for (const auto& piece : payload) size += piece.size();
  const auto head = encode_frame_header(header);
  Result<void> r = write(head);
  // A payload as large as the buffer goes out with the buffered header in one
  // gathered system call; smaller ones are buffered and pushed together.
  if (r && size >= kIoBufferSize) {
    r = write_out(payload);
  } else {
    for (const auto& piece : payload) {
      if (!r) break;
      r = write(piece);
    }
  }
  if (r) r = flush();
  if (!r) {
    roll_back();
    return r;
  }
  committed_ += head.size() + size;
  return {};
}

Result<void> DataLogWriter::flush() { return write_out({}); }

Result<void> DataLogWriter::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kIoBufferSize) {
    const std::span<const uint8_t> tail[] = {bytes};
    return write_out(tail);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> DataLogWriter::write_out(std::span<const std::span<const uint8_t>> tail) {
  // The pieces still to write: the buffer's contents, then each of `tail`;
  // `piece` is the first with bytes left and `done` how many of it are written.
  const auto piece_at = [&](size_t i) {
    return i == 0 ? std::span<const uint8_t>(buffer_.data(), buffer_.size()) : tail[i - 1];
  };
  const size_t pieces = tail.size() + 1;
  size_t piece = 0;
  size_t done = 0;
  constexpr size_t kMaxParts = 16;
  while (true) {
    while (piece < pieces && done == piece_at(piece).size()) {
      ++piece;
      done = 0;
    }
    if (piece == pieces) break;
    iovec parts[kMaxParts];
    int count = 0;
    for (size_t i = piece; i < pieces && count < static_cast<int>(kMaxParts); ++i) {
      const auto bytes = piece_at(i);
      const size_t skip = i == piece ? done : 0;
      if (bytes.size() > skip) parts[count++] = {const_cast<uint8_t*>(bytes.data() + skip), bytes.size() - skip};
    }
    const ssize_t n = ::writev(fd_, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Error(os_error_text(err));
    }
    if (n == 0) return Error("failed to write whole buffer");
    // Step over what was written.
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const size_t take = std::min(left, piece_at(piece).size() - done);
      done += take;
      left -= take;
      if (done == piece_at(piece).size()) {
        ++piece;
        done = 0;
      }
    }
  }
  buffer_.clear();
  return {};
}

void DataLogWriter::roll_back() {
  buffer_.clear();
  // When the cut fails the file keeps the partial record; nothing more is
  // appended after it, so playback still reads every complete record.
  if (::ftruncate(fd_, static_cast<off_t>(committed_)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(committed_), SEEK_SET) < 0) {
    damaged_ = true;
  }
}

}  // namespace tamsio::data_log
