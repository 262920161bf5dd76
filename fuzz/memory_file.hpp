// An in-memory file with a path, for feeding bytes to loaders that open a
// caller-named file: the loader's own opening and reading code runs, with no
// disk traffic. One file per process, rewritten for each input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace tamsio::fuzz {

// The path of a memory file now holding exactly `bytes`.
inline const std::string& memory_file_with(std::span<const uint8_t> bytes) {
  static const int fd = ::memfd_create("tamsio_fuzz_input", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  return path;
}

}  // namespace tamsio::fuzz
