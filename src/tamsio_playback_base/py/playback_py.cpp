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
#include <vector>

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
  // None leaves pacing off: pace() returns at once and next() hands out frames as fast as the
  // engine reads them.
  if (value.is_none()) return std::nullopt;
  const double v = to_real(value, "rate");
  // NaN, infinities, zero and negatives are refused, so pace() always divides by a positive finite
  // factor: 2.0 halves every wait and 0.5 doubles it.
  if (!std::isfinite(v) || v <= 0.0) {
    raise_argument_error(PyExc_ValueError, "rate",
                         fmt::format("must be a positive finite number, got {}", py::repr(value).cast<std::string>()));
  }
  return v;
}

// A sensor time argument as exact nanoseconds since the epoch: an int or
// another whole number type (bool refused), or a datetime that carries its
// time zone; None is `unbounded`.
__int128 time_arg(py::handle value, const char* arg, __int128 unbounded) {
  // None yields the caller's `unbounded`; between() passes the lowest or the highest __int128, so
  // an open side excludes no record time.
  if (value.is_none()) return unbounded;
  py::module_ datetime = py::module_::import("datetime");
  py::object moment = py::reinterpret_borrow<py::object>(value);
  // Tested before the integer branch because a datetime has no __index__; a naive datetime has no
  // fixed place on the epoch scale, so it is refused.
  if (py::isinstance(value, datetime.attr("datetime"))) {
    if (value.attr("utcoffset")().is_none()) {
      raise_argument_error(PyExc_ValueError, arg, "a datetime needs a time zone (tzinfo), e.g. datetime.timezone.utc");
    }
    // The epoch is made aware (UTC), so subtracting it from an aware datetime is allowed and folds
    // the value's own offset into the difference.
    const py::object epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
    const py::object delta = value - epoch;
    const py::int_ days = delta.attr("days"), seconds = delta.attr("seconds"), micros = delta.attr("microseconds");
    // timedelta keeps seconds in 0..86399 and microseconds in 0..999999, with only days signed, so
    // the sum is exact: two seconds before the epoch is days=-1, seconds=86398, giving
    // (-86400+86398)·10^9 = -2·10^9.
    moment = (days * py::int_(86400) + seconds) * py::int_(1'000'000'000) + micros * py::int_(1000);
    // A datetime that carries nanoseconds (pandas.Timestamp) gives a difference that keeps them.
    if (py::hasattr(delta, "nanoseconds")) moment = moment + py::int_(delta.attr("nanoseconds"));
  } else if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    // bool is an int subclass with __index__, so it is refused by name; floats, strings and other
    // objects without __index__ also end in TypeError.
    raise_argument_error(PyExc_TypeError, arg,
                         std::string("expected int (nanoseconds since the Unix epoch) or datetime, got ") +
                             type_name(value));
  } else {
    // Any whole number that says so (numpy.int64 from a dataset's index, ...) counts as its int.
    moment = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    // PyNumber_Index returns a new reference, or null with the Python error already set.
    if (!moment) throw py::error_already_set();
  }
  // Exact for any int of 127 bits: the high part must fit an int64.
  const py::int_ high = moment.attr("__rshift__")(64);
  const py::int_ low = moment.attr("__and__")(py::int_(0xFFFF'FFFF'FFFF'FFFFull));
  int overflow = 0;
  const long long high_value = PyLong_AsLongLongAndOverflow(high.ptr(), &overflow);
  // When the high half does not fit int64, the whole value does not fit __int128, and
  // OverflowError names the argument.
  if (overflow != 0) raise_argument_error(PyExc_OverflowError, arg, "time out of range");
  // The mask keeps the low part within 0..2^64-1, so its unsigned conversion cannot overflow; OR
  // places it under the shifted high half.
  return (static_cast<__int128>(high_value) << 64) | static_cast<__int128>(PyLong_AsUnsignedLongLong(low.ptr()));
}

// A Python TamsioPlayback: the engine plus pacing and looping.
struct PyPlayback {
  // Empty for unpaced playback, otherwise the factor checked by rate_arg.
  std::optional<double> rate;
  // When true, next() resets the engine at end of file instead of ending the iteration.
  bool loopback;
  Playback engine;
  // The paced run: the record timestamp of its first frame and when it was read.
  bool pacing_started = false;
  uint64_t origin_timestamp = 0;
  std::optional<Clock::time_point> origin_instant;

  // Called by open, open_many, seek and the loop restart. Without it, the first frame after a jump
  // would be timed against the old origin and could wait for the whole gap.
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
    // With no rate, or before a first frame has fixed an origin, there is nothing to wait for.
    if (!rate || !pacing_started || !origin_instant) return;
    // Signed: a timestamp earlier than the origin is due at once.
    const double offset_ns =
        static_cast<double>(static_cast<int64_t>(engine.current_frame_timestamp() - origin_timestamp));
    // Example: a record 3 s after the origin at rate 2.0 gives a target of 1.5 s after
    // origin_instant.
    const auto target = std::chrono::duration<double>(offset_ns / 1e9 / *rate);
    // Copied: another thread may open or reset this playback while it sleeps.
    const Clock::time_point origin = *origin_instant;
    // Elapsed time is measured again after every slice, so a short or long sleep corrects itself;
    // a 1.5 s wait takes about thirty 50 ms slices.
    for (;;) {
      const auto elapsed = std::chrono::duration<double>(Clock::now() - origin);
      if (target <= elapsed) return;
      const auto step = std::min<std::chrono::duration<double>>(target - elapsed, kSleepSlice);
      {
        // Other Python threads run during the sleep; the engine is not touched until the lock is
        // held again.
        py::gil_scoped_release unlocked;
        std::this_thread::sleep_for(step);
      }
      // When a signal handler raises (KeyboardInterrupt), the wait ends with that exception.
      // next() calls pace() before reading, so no frame has been consumed yet.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  uint64_t length() {
    // Counting fails without a file or on a damaged one; the engine's message becomes the OSError.
    auto count = engine.frame_count();
    if (!count) raise(PyExc_OSError, count.error().message());
    return *count;
  }

  // Frame i (0 <= i < length()) as a new TamsioFrame.
  py::object frame_at(uint64_t i) {
    TamsioFrame frame;
    // read_frame reports failure as an optional error. On success `frame` is filled, then moved
    // into the new Python object.
    if (const auto error = engine.read_frame(i, frame)) raise(PyExc_OSError, fmt::format("Error: {}", error->debug()));
    return py::cast(std::move(frame));
  }

  py::object item(py::handle key) {
    // The count is taken first so negative indices and slices resolve against it; without an open
    // file this raises OSError before the key is looked at.
    const auto count = static_cast<Py_ssize_t>(length());
    if (PySlice_Check(key.ptr())) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
      // The slice is clipped to the count, and AdjustIndices returns how many indices it selects:
      // [10:200:5] on 100 frames gives start 10 and n 18 (10, 15, …, 95).
      const Py_ssize_t n = PySlice_AdjustIndices(count, &start, &stop, step);
      py::list out;
      // Frames are read one by one; a frame that fails raises OSError and the partly built list is
      // dropped.
      for (Py_ssize_t k = 0; k < n; ++k) out.append(frame_at(static_cast<uint64_t>(start + k * step)));
      return out;
    }
    if (!PyIndex_Check(key.ptr())) {
      raise(PyExc_TypeError, std::string("playback indices must be integers or slices, not ") + type_name(key));
    }
    // An index too large for Py_ssize_t raises IndexError here, not OverflowError. A result of -1
    // is also a valid index, so PyErr_Occurred is what tells a failure apart.
    Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Counts from the end: -1 on 100 frames becomes 99.
    if (i < 0) i += count;
    if (i < 0 || i >= count) raise(PyExc_IndexError, "playback index out of range");
    return frame_at(static_cast<uint64_t>(i));
  }

  void seek(py::handle index) {
    const auto count = static_cast<Py_ssize_t>(length());
    // Unlike __getitem__, bool is refused and slices are not accepted.
    if (!PyIndex_Check(index.ptr()) || PyBool_Check(index.ptr())) {
      raise_argument_error(PyExc_TypeError, "index", std::string("expected int, got ") + type_name(index));
    }
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0) i += count;
    // count itself is allowed, unlike in item(): seek(len(p)) stands at the end, so the next call
    // to next() meets end of file.
    if (i < 0 || i > count) raise(PyExc_IndexError, "playback index out of range");
    if (auto r = engine.seek(static_cast<uint64_t>(i)); !r) raise(PyExc_OSError, r.error().message());
    // The paced run starts over, so the first frame after the jump becomes the origin and plays at
    // once.
    clear_pacing();
  }

  py::list between(py::handle t0, py::handle t1) {
    // In two's complement, 1 << 127 is the __int128 minimum and ~lowest the maximum, so a side
    // left as None admits every record time.
    const __int128 lowest = static_cast<__int128>(1) << 127;  // below every time (the type's minimum)
    const __int128 from = time_arg(t0, "t0", lowest);
    const __int128 to = time_arg(t1, "t1", ~lowest);
    // The engine answers with frame indices; each one is then read through frame_at.
    auto frames = engine.frames_between(from, to);
    if (!frames) raise(PyExc_OSError, frames.error().message());
    py::list out;
    for (const uint64_t i : *frames) out.append(frame_at(i));
    return out;
  }

  py::object next() {
    // Loops so that a skipped invalid frame or a loop restart moves on to the next frame instead
    // of returning.
    for (;;) {
      // The wait comes before the read and uses the engine's current timestamp against the origin.
      // The first call of a run does nothing, because no origin is set yet.
      pace();
      const auto error = engine.next_frame();
      if (!error) {
        // The first frame returned with a rate fixes the origin: its record time and the
        // steady-clock instant it was read.
        if (rate && !pacing_started) {
          pacing_started = true;
          origin_timestamp = engine.current_frame_timestamp();
          origin_instant = Clock::now();
        }
        return py::cast(engine.take_current_frame());  // the Python object owns it, no copy
      }
      switch (error->kind()) {
        case PlaybackError::Kind::EndOfFile: {
          // A cut tail met by reading: the complete frames, and one warning.
          if (const auto notice = engine.take_cut_tail_notice()) {
            // PyErr_WarnEx returns -1 when warnings are filtered into errors, and that exception
            // then propagates out of next().
            if (PyErr_WarnEx(PyExc_UserWarning, notice->c_str(), 1) < 0) throw py::error_already_set();
          }
          // Looping over a file without a single valid frame would never end.
          if (!loopback || engine.current_frame_index() == 0) throw py::stop_iteration();
          // Restart at the first frame. Clearing pacing lets the new pass's first frame become the
          // origin instead of waiting on the old clock.
          if (auto r = engine.reset(); !r) raise(PyExc_OSError, r.error().message());
          clear_pacing();
          continue;
        }
        case PlaybackError::Kind::InvalidFrame: {
          // An invalid frame is reported on sys.stderr, not through warnings; when sys.stderr is
          // None it is skipped without a word.
          py::object err = py::module_::import("sys").attr("stderr");
          if (!err.is_none()) err.attr("write")(fmt::format("Warning: Skipping invalid frame: {}\n", error->message()));
          continue;
        }
        // Any other kind of error raises OSError carrying the error's debug text.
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

  // Each argument arrives as a plain object so that None can mean its default: no pacing, loopback
  // False, filter_points True.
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
        // Pacing is cleared only after a successful open, so the new file's first frame becomes
        // the origin.
        auto opened = self.engine.open_file(to_path(file_path, "file_path"));
        if (!opened) raise(PyExc_OSError, opened.error().message());
        self.clear_pacing();
      },
      py::arg("file_path"),
      "open($self, file_path)\n--\n\n"
      "Open a Tamsio data log file and stand at its first frame");
  cls.def(
      "open_many",
      [](PyPlayback& self, py::object file_paths) {
        // str and bytes are sequences too. They are refused first, so a single path is not split
        // into characters.
        if (PyUnicode_Check(file_paths.ptr()) || PyBytes_Check(file_paths.ptr()) ||
            !PySequence_Check(file_paths.ptr())) {
          raise_argument_error(PyExc_TypeError, "file_paths",
                               std::string("expected a list of str or os.PathLike, got ") + type_name(file_paths));
        }
        // Every element is converted before anything is opened, so a bad element raises TypeError
        // while the current file stays open.
        std::vector<std::string> paths;
        for (py::handle item : py::reinterpret_borrow<py::sequence>(file_paths))
          paths.push_back(to_path(item, "file_paths"));
        auto opened = self.engine.open_files(paths);
        if (!opened) raise(PyExc_OSError, opened.error().message());
        self.clear_pacing();
        // After a successful open, the engine may hold a warning about a last file cut short at
        // its tail; it is issued here once.
        if (const auto& warning = self.engine.cut_tail_warning()) {
          if (PyErr_WarnEx(PyExc_UserWarning, warning->c_str(), 1) < 0) throw py::error_already_set();
        }
      },
      py::arg("file_paths"),
      "open_many($self, file_paths)\n--\n\n"
      "Open several data log files as one recording, in the order given (a split\n"
      "recording's NAME.000.tmso, NAME.001.tmso, ...), and stand at the first frame\n"
      "Every file is checked and its record headers walked now. OSError naming the\n"
      "file when one cannot be read, is damaged (RecordIndex.damage), or is cut short but is not\n"
      "the last; a last file cut short at its tail is read up to its last complete\n"
      "frame, with one UserWarning naming it. Read errors name their file.");
  cls.def(
      "reset",
      [](PyPlayback& self) {
        // Unlike the loop restart in next(), clear_pacing is not called here.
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

  cls.def(
      "__len__", [](PyPlayback& self) { return self.length(); },
      "__len__($self)\n--\n\n"
      "The number of frames: the records whose header says TamsioFrame, in every\n"
      "file; walks the record headers on first use. OSError without a file, or with\n"
      "the damage's text for a damaged file (RecordIndex.damage).");
  cls.def(
      "__getitem__", [](PyPlayback& self, py::object key) { return self.item(key); }, py::arg("key"),
      "__getitem__($self, key)\n--\n\n"
      "Frame i as sequential playback yields it (the i-th frame of iterating from the\n"
      "start), or a list of frames for a slice (playback[10:200:5]); negative indices\n"
      "count from the end. IndexError past the end; OSError when the frame cannot be\n"
      "read, as iterating over it would raise. The iteration position does not move.");
  cls.def(
      "seek", [](PyPlayback& self, py::object index) { self.seek(index); }, py::arg("index"),
      "seek($self, index)\n--\n\n"
      "Stand before frame `index` (negative counts from the end; len(self) stands at\n"
      "the end): iteration continues with that frame and frame_index becomes the\n"
      "index. A paced run starts over. IndexError outside -len(self)..len(self).");
  cls.def(
      "between", [](PyPlayback& self, py::object t0, py::object t1) { return self.between(t0, t1); },
      py::arg("t0") = py::none(), py::arg("t1") = py::none(),
      "between($self, t0=None, t1=None)\n--\n\n"
      "The frames whose sensor time (the record's timestamp) t has t0 <= t < t1, in\n"
      "frame order: t0 is included, t1 is not; None leaves that side open. Times are\n"
      "ints (or numpy integers) of nanoseconds since the Unix epoch, or datetime\n"
      "objects with a time zone (a naive datetime raises ValueError).");
  cls.def_property_readonly(
      "paths",
      [](const PyPlayback& self) {
        py::list out;
        // Each engine path is copied into a new Python str.
        for (const auto& path : self.engine.paths()) out.append(py::str(path));
        return out;
      },
      "The files being played, in order: the opened file, or open_many's files");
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

  // The playback is its own iterator, so iter(p) is p and two loops over it share one position.
  cls.def(
      "__iter__", [](py::object self) { return self; }, "__iter__($self)\n--\n\nImplement iter(self).");
  cls.def(
      "__next__", [](PyPlayback& self) { return self.next(); }, "__next__($self)\n--\n\nImplement next(self).");
  cls.def(
      "__repr__",
      [](const PyPlayback& self) {
        // Example: rate 2.0 is shown as Some(2.0), and an unpaced playback shows None.
        const std::string rate =
            self.rate ? fmt::format("Some({})", py::repr(py::float_(*self.rate)).cast<std::string>()) : "None";
        return fmt::format("TamsioPlayback(rate={}, loopback={}, filter_points={}, is_open={})", rate,
                           self.loopback, self.engine.filter_points(), self.engine.is_file_open());
      },
      "__repr__($self)\n--\n\nReturn repr(self).");
  cls.def(
      "__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\nReturn the playback.");
  // Returning False lets any exception from the with-block propagate; nothing is closed here.
  cls.def(
      "__exit__", [](PyPlayback&, py::object, py::object, py::object) { return false; }, py::arg("_exc_type"),
      py::arg("_exc_val"), py::arg("_exc_tb"),
      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
      "Return False; the file stays open until the object is released.");
}

}  // namespace tamsio::py_bind
