// The Python class TamsioPlayback: playback as an iterator of TamsioFrame
// objects, optionally paced to the recorded timing at a chosen rate, looping
// at the end of the file, and skipping invalid frames with a warning line on
// standard error. Every failure raises OSError. The engine is touched only
// with the interpreter lock held; the paced wait sleeps without it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "python/arguments.hpp"
#include "python/bindings.hpp"
#include "python/path_argument.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_playback_base/py/record_index_py.hpp"
#include "tamsio_proto/frame.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

using playback::Playback;
using playback::PlaybackError;
using Clock = std::chrono::steady_clock;

// Longest single sleep while pacing: a signal (Ctrl+C) is answered in between.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

// None, or a positive finite real number.
std::optional<double> rate_arg(py::handle value) {
  if (value.is_none()) return std::nullopt;
  const double v = to_real(value, "rate");
  if (!std::isfinite(v) || v <= 0.0) {
    raise_argument_error(PyExc_ValueError, "rate",
                         fmt::format("must be a positive finite number, got {}", py::repr(value).cast<std::string>()));
  }
  return v;
}

// A Python TamsioPlayback: the engine plus pacing and looping.
struct PyPlayback {
  std::optional<double> rate;
  bool loopback;
  Playback engine;
  // The paced run: the record timestamp of its first frame and when it was read.
  bool pacing_started = false;
  uint64_t origin_timestamp = 0;
  std::optional<Clock::time_point> origin_instant;

  void clear_pacing() {
    pacing_started = false;
    origin_timestamp = 0;
    origin_instant.reset();
  }

  // Waits until the current record's time, scaled by the rate, has passed
  // since the paced run began. The interpreter lock is released while
  // sleeping, a slice at a time, and taken back between slices to answer
  // signals (Ctrl+C ends the wait with KeyboardInterrupt).
  void pace() const {
    if (!rate || !pacing_started || !origin_instant) return;
    // Signed: a timestamp earlier than the origin is due at once.
    const double offset_ns =
        static_cast<double>(static_cast<int64_t>(engine.current_frame_timestamp() - origin_timestamp));
    const auto target = std::chrono::duration<double>(offset_ns / 1e9 / *rate);
    // Copied: another thread may open or reset this playback while it sleeps.
    const Clock::time_point origin = *origin_instant;
    for (;;) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - origin);
      if (target <= elapsed) return;
      const auto step = std::min<std::chrono::duration<double>>(target - elapsed, kSleepSlice);
      {
        py::gil_scoped_release unlocked;
        std::this_thread::sleep_for(step);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  py::object next() {
    for (;;) {
      pace();
      const auto error = engine.next_frame();
      if (!error) {
        if (rate && !pacing_started) {
          pacing_started = true;
          origin_timestamp = engine.current_frame_timestamp();
          origin_instant = Clock::now();
        }
        return py::cast(engine.take_current_frame());  // the Python object owns it, no copy
      }
      switch (error->kind()) {
        case PlaybackError::Kind::EndOfFile: {
          // Looping over a file without a single valid frame would never end.
          if (!loopback || engine.current_frame_index() == 0) throw py::stop_iteration();
          if (auto r = engine.reset(); !r) raise(PyExc_OSError, r.error().message());
          clear_pacing();
          continue;
        }
        case PlaybackError::Kind::InvalidFrame: {
          py::object err = py::module_::import("sys").attr("stderr");
          if (!err.is_none()) err.attr("write")(fmt::format("Warning: Skipping invalid frame: {}\n", error->message()));
          continue;
        }
        default: raise(PyExc_OSError, fmt::format("Error: {}", error->debug()));
      }
    }
  }
};

}  // namespace

void init_playback(py::module_& m) {
  py::class_<PyPlayback> cls(m, "TamsioPlayback",
                             "TamsioPlayback(rate=None, loopback=None, filter_points=None)\n--\n\n"
                             "Python wrapper for TamsioPlayback\n"
                             "Provides simple frame-by-frame playback control");

  cls.def(py::init([](py::object rate, py::object loopback, py::object filter_points) {
            return std::make_unique<PyPlayback>(
                PyPlayback{rate_arg(rate), or_default(loopback, "loopback", false, to_bool),
                           Playback(or_default(filter_points, "filter_points", true, to_bool))});
          }),
          py::arg("rate") = py::none(), py::arg("loopback") = py::none(), py::arg("filter_points") = py::none(),
          "__init__($self, rate=None, loopback=None, filter_points=None)\n--\n\n"
          "Create a playback with no file open\n\n"
          "Args:\n"
          "    rate (float): Pacing factor, 1.0 = real time, 2.0 = twice as fast. Default: None (as fast as "
          "possible)\n"
          "    loopback (bool): Start over at the end of the file. Default: False\n"
          "    filter_points (bool): Remove invalid points from every frame. Default: True");

  cls.def(
      "open",
      [](PyPlayback& self, py::object file_path) {
        auto opened = self.engine.open_file(to_path(file_path, "file_path"));
        if (!opened) raise(PyExc_OSError, opened.error().message());
        self.clear_pacing();
      },
      py::arg("file_path"),
      "open($self, file_path)\n--\n\n"
      "Open a Tamsio data log file and stand at its first frame");
  cls.def(
      "reset",
      [](PyPlayback& self) {
        auto r = self.engine.reset();
        if (!r) raise(PyExc_OSError, r.error().message());
      },
      "reset($self)\n--\n\n"
      "Go back to the first frame; a paced run keeps its timing");

  cls.def(
      "record_index",
      [](PyPlayback& self) {
        auto index = self.engine.record_index();
        if (!index) raise(PyExc_OSError, index.error().message());
        return PyRecordIndex{std::move(*index)};
      },
      "record_index($self)\n--\n\n"
      "The RecordIndex of the open file: walked on the first call, then kept until another file is\n"
      "opened; the playback's position does not move");

  cls.def_property_readonly(
      "is_open", [](const PyPlayback& self) { return self.engine.is_file_open(); }, "True when a file is open");
  cls.def_property_readonly(
      "frame_index", [](const PyPlayback& self) { return self.engine.current_frame_index(); },
      "Frames read since open or reset");
  cls.def_property_readonly(
      "records_read", [](const PyPlayback& self) { return self.engine.records_read(); },
      "Records read since open or reset, skipped invalid frames and a failed record included");
  cls.def_property_readonly(
      "frame_timestamp",
      [](const PyPlayback& self) { return static_cast<double>(self.engine.current_frame_timestamp()) / 1e9; },
      "Timestamp of the current frame's record in seconds since the Unix epoch");
  cls.def_property_readonly(
      "rate",
      [](const PyPlayback& self) -> py::object {
        if (!self.rate) return py::none();
        return py::float_(*self.rate);
      },
      "Pacing factor (1.0 = real time), or None for as fast as possible");
  cls.def_property_readonly(
      "loopback", [](const PyPlayback& self) { return self.loopback; }, "True when playback starts over at the end");

  cls.def(
      "__iter__", [](py::object self) { return self; }, "__iter__($self)\n--\n\nImplement iter(self).");
  cls.def(
      "__next__", [](PyPlayback& self) { return self.next(); }, "__next__($self)\n--\n\nImplement next(self).");
  cls.def(
      "__repr__",
      [](const PyPlayback& self) {
        const std::string rate =
            self.rate ? fmt::format("Some({})", py::repr(py::float_(*self.rate)).cast<std::string>()) : "None";
        return fmt::format("TamsioPlayback(rate={}, loopback={}, filter_points={}, is_open={})", rate,
                           self.loopback, self.engine.filter_points(), self.engine.is_file_open());
      },
      "__repr__($self)\n--\n\nReturn repr(self).");
  cls.def(
      "__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\nReturn the playback.");
  cls.def(
      "__exit__", [](PyPlayback&, py::object, py::object, py::object) { return false; }, py::arg("_exc_type"),
      py::arg("_exc_val"), py::arg("_exc_tb"),
      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
      "Return False; the file stays open until the object is released.");
}

}  // namespace tamsio::py_bind
