#include "tamsio_playback_base/record_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/read_file.hpp"

namespace tamsio::data_log {

namespace {

// Positioned reads through one window of the file: headers that lie in the
// window already read cost no system call, so a file of small records is read
// a window at a time and a file of large ones a header at a time.
class WindowedFile {
 public:
  explicit WindowedFile(int fd) : fd_(fd), window_(kIoBufferSize) {}

  // Copies the `out.size()` bytes at `offset` into `out`; the caller keeps
  // them within the file's size. A miss reads a whole window from `offset`,
  // or with `narrow` only the bytes asked for (when what follows them is
  // payload that would be read for nothing).
  Result<void> read_at(uint64_t offset, std::span<uint8_t> out, bool narrow = false) {
    if (offset < start_ || offset + out.size() > start_ + length_) {
      if (auto r = fill(offset, out.size(), narrow ? out.size() : window_.size()); !r) return r;
    }
    std::memcpy(out.data(), window_.data() + (offset - start_), out.size());
    return {};
  }

 private:
  Result<void> fill(uint64_t offset, size_t wanted, size_t limit) {
    start_ = offset;
    length_ = 0;
    while (length_ < wanted) {
      const ssize_t n =
          ::pread(fd_, window_.data() + length_, limit - length_, static_cast<off_t>(offset + length_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(os_error_text(errno));
      }
      // The file shrank since its size was taken: what was promised is gone.
      if (n == 0) return short_read_error(length_, wanted);
      length_ += static_cast<size_t>(n);
    }
    return {};
  }

  int fd_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
  size_t length_ = 0;
};

}  // namespace

namespace {

FileEnd file_end(const RecordVerdict& verdict) {
  switch (verdict.end) {
    case RecordEnd::BadHeader: return FileEnd::BadRecordHeader;
    case RecordEnd::Unsupported: return FileEnd::Unsupported;
    case RecordEnd::TooLong: return FileEnd::RecordTooLong;
    case RecordEnd::LengthPastMessage: return FileEnd::LengthPastMessage;
    case RecordEnd::PayloadCut: return FileEnd::PayloadCut;
  }
  return FileEnd::PayloadCut;
}

}  // namespace

Result<RecordIndex> RecordIndex::build(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(os_error_text(errno));
  RecordIndex index;
  index.file_size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t size = index.file_size_;
  WindowedFile file(fd);

  // A directory or another file that cannot be read fails here, as opening
  // it for playback does.
  std::array<uint8_t, kPrefixSize> prefix{};
  const size_t prefix_bytes = static_cast<size_t>(std::min<uint64_t>(size, kPrefixSize));
  if (auto r = file.read_at(0, std::span(prefix).first(prefix_bytes)); !r) return std::move(r).error();
  if (prefix_bytes < kPrefixSize || decode_prefix(prefix).magic != kMagic) {
    index.end_ = FileEnd::NoSignature;
    return index;
  }
  if (size < kFirstFrameOffset) {
    index.end_ = FileEnd::FileHeaderCut;
    index.end_offset_ = kPrefixSize;
    return index;
  }
  std::array<uint8_t, kFileHeaderSize> header{};
  if (auto r = file.read_at(kPrefixSize, header); !r) return std::move(r).error();
  index.file_header_ = decode_file_header(header);
  if (const auto problem = check_file_header(*index.file_header_)) {
    index.end_ = problem->unsupported ? FileEnd::Unsupported : FileEnd::BadFileHeader;
    index.end_offset_ = kPrefixSize;
    index.problem_ = problem->text;
    return index;
  }

  uint64_t offset = kFirstFrameOffset;
  std::array<uint8_t, kFrameHeaderSize> bytes{};
  // After a record larger than the window, the next one is likely large too:
  // its header alone is read.
  bool large_records = false;
  while (offset < size) {
    if (size - offset < kFrameHeaderSize) {
      index.end_ = FileEnd::RecordHeaderCut;
      break;
    }
    if (auto r = file.read_at(offset, bytes, large_records); !r) return std::move(r).error();
    const FrameLogHeader h = decode_frame_header(bytes);
    // Checked as playback checks them, which gives up on the file at any of
    // them: the walk does not step over a length it cannot trust.
    auto verdict = check_record(fd, index.records_.size(), offset, h, size - offset - kFrameHeaderSize);
    if (!verdict) return std::move(verdict).error();
    if (*verdict) {
      index.end_ = file_end(**verdict);
      if ((*verdict)->damage) index.problem_ = (*verdict)->damage->message();
      index.cut_record_ = h;
      break;
    }
    index.records_.push_back(RecordEntry{.offset = offset,
                                         .timestamp_seconds = h.timestamp_seconds,
                                         .timestamp_nanoseconds = h.timestamp_nanoseconds,
                                         .data_size = h.data_size,
                                         .frame_index_log = h.frame_index_log,
                                         .message_version = h.message_version,
                                         .message_type = h.message_type});
    offset += kFrameHeaderSize + h.data_size;
    large_records = h.data_size >= kIoBufferSize;
  }
  index.end_offset_ = offset;
  return index;
}

Result<RecordIndex> RecordIndex::build(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error(std::string(kNulInFileName));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  auto index = build(fd);
  ::close(fd);
  return index;
}

std::optional<Error> RecordIndex::damage() const {
  switch (end_) {
    case FileEnd::Complete:
    case FileEnd::RecordHeaderCut:
    case FileEnd::PayloadCut: return std::nullopt;
    case FileEnd::NoSignature:
      if (file_size_ < kPrefixSize) return short_read_error(file_size_, kPrefixSize);
      return bad_signature_error();
    case FileEnd::FileHeaderCut: return short_read_error(file_size_ - kPrefixSize, kFileHeaderSize);
    case FileEnd::RecordTooLong:
    case FileEnd::LengthPastMessage:
    case FileEnd::BadFileHeader:
    case FileEnd::BadRecordHeader:
    case FileEnd::Unsupported: return Error(problem_);
  }
  return std::nullopt;
}

bool RecordIndex::damaged() const { return damage().has_value(); }

std::optional<std::string> RecordIndex::cut_tail() const {
  switch (end_) {
    case FileEnd::RecordHeaderCut: return cut_tail_text(records_.size(), end_offset_, file_size_ - end_offset_, std::nullopt);
    case FileEnd::PayloadCut:
      return cut_tail_text(records_.size(), end_offset_, file_size_ - end_offset_ - kFrameHeaderSize,
                           cut_record_->data_size);
    default: return std::nullopt;
  }
}

}  // namespace tamsio::data_log
