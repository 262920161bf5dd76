// Reading a caller-named file whole, read-only, and the system's error texts.
#pragma once

#include <string>

#include "common/error.hpp"

namespace tamsio {

// The system's message for an errno value, with its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The file's bytes, or the system's error text. A path holding a NUL byte is
// refused rather than silently cut short.
Result<std::string> read_file(const std::string& path);

}  // namespace tamsio
