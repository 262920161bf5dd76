// What the clients' waiting methods share: the deadline of a `timeout`
// argument, frames() over receive_frame(), and the step in which a wait on the main thread lets Python's
// signal handlers run.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>

namespace tamsio::py_bind {

// How often a wait on the main thread lets Python's signal handlers run.
inline constexpr std::chrono::milliseconds kSignalCheck{100};

// The end of a wait of `timeout` seconds from now; None: no end. A negative
// or NaN timeout raises ValueError, one that is not a real number TypeError.
std::optional<std::chrono::steady_clock::time_point> deadline_after(pybind11::handle timeout);

// iter(self.receive_frame(timeout) ..., None): the frames() of a client,
// which ends at the first None.
pybind11::object frames_until_none(pybind11::object self, pybind11::object timeout);

// True on the interpreter's main thread, the one that runs signal handlers.
bool on_main_thread();

// The end of the next step of a wait that ends at `deadline`: no later than
// kSignalCheck from now when `check_signals`.
std::optional<std::chrono::steady_clock::time_point> next_step(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool check_signals);

}  // namespace tamsio::py_bind
