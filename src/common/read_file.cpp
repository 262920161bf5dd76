#include "common/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tamsio {

namespace {

class ReadOnlyFd {
 public:
  explicit ReadOnlyFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFd(const ReadOnlyFd&) = delete;
  ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error too_large(size_t max_size) { return Error(fmt::format("file is larger than {} bytes", max_size)); }

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const std::string& path, size_t max_size) {
  if (path.find('\0') != std::string::npos) return Error(std::string(kNulInFileName));
  return catch_out_of_memory([&]() -> Result<std::string> {
    const ReadOnlyFd fd(path);
    if (fd.get() < 0) return Error(os_error_text(errno));
    std::string data;
    // A regular file says its size up front; anything else is read until it
    // ends or passes the limit.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > max_size) return too_large(max_size);
      data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[16384];
    for (;;) {
      // One byte past the limit is enough to tell that the file is too long.
      const size_t room = max_size - data.size() + 1;
      const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(os_error_text(errno));
      }
      if (n == 0) break;
      if (static_cast<size_t>(n) == room) return too_large(max_size);
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  });
}

}  // namespace tamsio
