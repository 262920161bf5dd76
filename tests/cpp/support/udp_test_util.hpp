// Helpers for tests that move datagrams over loopback: bounded waits for a
// readable socket, and counting open descriptors.
#pragma once

#include <dirent.h>
#include <poll.h>

#include <chrono>

namespace tamsio::test {

// True when `fd` becomes readable within `timeout`.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Descriptors open in this process.
inline int open_fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace tamsio::test
