// The calling thread's last error text for C callers: every C function that
// can fail records why here (tamsio_last_error reads it), whether or not it
// also logs. Successful calls leave it alone, as errno does.
#pragma once

#include <optional>
#include <string>

namespace tamsio::cbind {

void set_last_error(std::string text);

// A text argument of `function` named `name`: its contents, or none after
// recording "<function>: null <name>" or "<function>: <name> is not valid UTF-8".
std::optional<std::string> text_argument(const char* function, const char* name, const char* text);

}  // namespace tamsio::cbind
