// Reading a caller-named file whole, read-only and bounded in size, and the
// system's error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tamsio {

// Refusal of a path that a C string could not carry whole.
inline constexpr std::string_view kNulInFileName = "file name contained an unexpected NUL byte";

// The system's message for an errno value, with its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The file's bytes, or the system's error text. A path holding a NUL byte is
// refused rather than silently cut short. At most `max_size` bytes are ever
// read: a longer file (or an endless one, such as a device or a pipe) fails
// with "file is larger than {max_size} bytes".
Result<std::string> read_file(const std::string& path, size_t max_size);

}  // namespace tamsio
