// The calling thread's last error text for C callers: every C function that
// can fail records why here (tamsio_last_error reads it), whether or not it
// also logs. Successful calls leave it alone, as errno does.
#pragma once

#include <string>

namespace tamsio::cbind {

void set_last_error(std::string text);

}  // namespace tamsio::cbind
