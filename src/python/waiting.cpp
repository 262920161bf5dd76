/*
 * Helpers for the clients' blocking waits: turning a timeout into a steady_clock deadline, telling
 * whether this is the main thread, cutting a wait into signal-check steps, and building frames()
 * as an iterator over receive_frame.
 */
#include "python/waiting.hpp"

#include <algorithm>

#include "python/arguments.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {

std::optional<std::chrono::steady_clock::time_point> deadline_after(py::handle timeout) {
  if (timeout.is_none()) return std::nullopt;
  const double seconds = to_real(timeout, "timeout");
  // The negated comparison also rejects NaN, because NaN >= 0 is false.
  if (!(seconds >= 0)) raise_argument_error(PyExc_ValueError, "timeout", "must be a non-negative number");
  // The 1e9-second cap (about 31.7 years) keeps the conversion to the clock's duration in range.
  // For example, timeout=1e20 waits until that cap.
  const auto span = std::chrono::duration<double>(std::min(seconds, 1e9));
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

bool on_main_thread() {
  const py::object threading = py::module_::import("threading");
  return threading.attr("main_thread")().is(threading.attr("current_thread")());
}

std::optional<std::chrono::steady_clock::time_point> next_step(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool check_signals) {
  if (!check_signals) return deadline;
  const auto step = std::chrono::steady_clock::now() + kSignalCheck;
  // A step ends at the earlier of the deadline and now+100 ms. A deadline 30 ms away is returned
  // as is, and no deadline gives now+100 ms.
  return deadline && *deadline < step ? *deadline : step;
}

pybind11::object frames_until_none(pybind11::object self, pybind11::object timeout) {
  // partial fixes timeout as receive_frame's only argument. Two-argument iter then calls it until
  // it returns None.
  const pybind11::object call =
      pybind11::module_::import("functools").attr("partial")(self.attr("receive_frame"), timeout);
  return pybind11::module_::import("builtins").attr("iter")(call, pybind11::none());
}

}  // namespace tamsio::py_bind
