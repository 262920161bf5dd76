// The Python classes TamsioRecorder and RecordStatus: the recorder with its
// limits as keyword arguments (sizes in MB), usable as a context manager that
// finalizes on leaving, and the status of each recorded frame. Every failure
// raises OSError.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/arguments.hpp"
#include "python/bindings.hpp"
#include "python/path_argument.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_recorder/recorder.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

namespace rec = tamsio::recorder;

// None gives nullopt; otherwise an integer within the range of T.
template <class T>
std::optional<T> optional_integer(py::handle value, const char* arg) {
  // An explicit None means the setting is absent, the same as leaving the keyword out.
  if (value.is_none()) return std::nullopt;
  return to_integer<T>(value, arg);
}

// None gives nullopt; otherwise a number of MB, in bytes (saturating).
std::optional<uint64_t> optional_mb(py::handle value, const char* arg) {
  // Range checking applies to the MB count as uint64_t, before the conversion to bytes.
  auto mb = optional_integer<uint64_t>(value, arg);
  if (!mb) return std::nullopt;
  return rec::mb_to_bytes(*mb);
}

// One recording status; the class attributes OK, SPLIT and STOP are its
// three instances.
struct PyRecordStatus {
  // 1, 2 or 3 for OK, SPLIT and STOP; these differ from the 0, 1 and 2 that the C interface
  // returns.
  uint8_t code;
};

// Text for str(); any code outside 1 to 3 prints as unknown.
const char* status_text(uint8_t code) {
  switch (code) {
    case 1: return "ok";
    case 2: return "split";
    case 3: return "stop";
    default: return "unknown";
  }
}

const char* status_repr(uint8_t code) {
  switch (code) {
    case 1: return "RecordStatus.OK";
    case 2: return "RecordStatus.SPLIT";
    case 3: return "RecordStatus.STOP";
    default: return "RecordStatus.UNKNOWN";
  }
}

// A Python TamsioRecorder: the recorder while active, nothing after finalize
// but the paths of the files it wrote.
struct PyRecorder {
  // Engaged from construction until finalize; each use of the recorder checks it first.
  std::optional<rec::TamsioRecorder> recorder;
  std::vector<std::string> finalized_paths;

  // Reads live from the recorder while it is active and from the copy taken at finalize
  // afterwards, so the path list outlives finalize.
  const std::vector<std::string>& paths() const { return recorder ? recorder->paths() : finalized_paths; }

  void finalize() {
    if (!recorder) return;
    // The paths are copied first because finalize consumes the recorder.
    finalized_paths = recorder->paths();
    auto done = std::move(*recorder).finalize();
    // Emptied before any error is raised, so a failed finalize still leaves the object inactive
    // and a later call returns at once.
    recorder.reset();
    if (!done) raise(PyExc_OSError, fmt::format("Failed to finalize: {}", done.error().message()));
  }
};

}  // namespace

void init_recorder(py::module_& m) {
  // Each docstring opens with a signature and a "--" line, the form CPython reads as the text
  // signature.
  py::class_<PyRecorder> recorder(
      m, "TamsioRecorder",
      "TamsioRecorder(output_path, timestamp_filename=None, frames_per_file=None, duration_per_file=None, "
      "size_per_file_mb=None, max_total_frames=None, max_total_duration=None, max_total_size_mb=None, "
      "buffer_size_mb=None)\n--\n\n"
      "Python wrapper for TamsioRecorder\n"
      "Provides interface for recording frames to disk with automatic file splitting");

  // Status values are three fixed objects stored as class attributes, not members of an enum type.
  py::class_<PyRecordStatus> status(m, "RecordStatus", "Simple result status for recording operations");
  status.attr("OK") = PyRecordStatus{1};
  status.attr("SPLIT") = PyRecordStatus{2};
  status.attr("STOP") = PyRecordStatus{3};
  status.def(
      "__str__", [](const PyRecordStatus& s) { return status_text(s.code); },
      "__str__($self)\n--\n\nReturn str(self).");
  status.def(
      "__repr__", [](const PyRecordStatus& s) { return status_repr(s.code); },
      "__repr__($self)\n--\n\nReturn repr(self).");
  status.def(
      "__eq__",
      [](const PyRecordStatus& s, py::object other) -> py::object {
        // Returning NotImplemented for a non-status lets Python try the other operand's comparison
        // and then fall back to identity.
        if (!py::isinstance<PyRecordStatus>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(s.code == other.cast<const PyRecordStatus&>().code);
      },
      py::arg("other"), "__eq__($self, other)\n--\n\nReturn self==other.");
  status.def(
      "__ne__",
      [](const PyRecordStatus& s, py::object other) -> py::object {
        if (!py::isinstance<PyRecordStatus>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(s.code != other.cast<const PyRecordStatus&>().code);
      },
      py::arg("other"), "__ne__($self, other)\n--\n\nReturn self!=other.");
  // The hash is the code itself, so equal statuses hash alike, as __eq__ requires.
  status.def(
      "__hash__", [](const PyRecordStatus& s) { return static_cast<py::ssize_t>(s.code); },
      "__hash__($self)\n--\n\nReturn hash(self).");

  // The class attributes themselves come back from record_frame.
  py::object ok = status.attr("OK"), split = status.attr("SPLIT"), stop = status.attr("STOP");

  // Every argument arrives as a plain object and is converted here; each converter is given the
  // argument's name for its error.
  recorder.def(py::init([](py::object output_path, py::object timestamp_filename, py::object frames_per_file,
                           py::object duration_per_file, py::object size_per_file_mb, py::object max_total_frames,
                           py::object max_total_duration, py::object max_total_size_mb, py::object buffer_size_mb) {
                 rec::RecorderConfig config;
                 config.output_path = to_path(output_path, "output_path");
                 // timestamp_filename is true when None or omitted.
                 config.timestamp_filename = or_default(timestamp_filename, "timestamp_filename", true, to_bool);
                 config.frames_per_file = optional_integer<uint32_t>(frames_per_file, "frames_per_file");
                 config.duration_per_file = optional_integer<uint64_t>(duration_per_file, "duration_per_file");
                 config.size_per_file = optional_mb(size_per_file_mb, "size_per_file_mb");
                 config.max_total_frames = optional_integer<uint32_t>(max_total_frames, "max_total_frames");
                 config.max_total_duration = optional_integer<uint64_t>(max_total_duration, "max_total_duration");
                 config.max_total_size = optional_mb(max_total_size_mb, "max_total_size_mb");
                 // Unlike the per-file and total sizes, an absent buffer size does not mean
                 // unlimited but the default buffer.
                 config.buffer_size =
                     optional_mb(buffer_size_mb, "buffer_size_mb").value_or(rec::kDefaultBufferSize);
                 // A validation failure raises OSError with the validator's own message; a failure
                 // inside create gets the "Failed to create recorder" prefix.
                 if (auto valid = rec::validate(config); !valid) raise(PyExc_OSError, valid.error().message());
                 auto created = rec::TamsioRecorder::create(std::move(config));
                 if (!created) {
                   raise(PyExc_OSError, fmt::format("Failed to create recorder: {}", created.error().message()));
                 }
                 // The new object owns the recorder by value inside the optional, which makes it
                 // active.
                 auto self = std::make_unique<PyRecorder>();
                 self->recorder.emplace(std::move(*created));
                 return self;
               }),
               py::arg("output_path"), py::arg("timestamp_filename") = py::none(),
               py::arg("frames_per_file") = py::none(), py::arg("duration_per_file") = py::none(),
               py::arg("size_per_file_mb") = py::none(), py::arg("max_total_frames") = py::none(),
               py::arg("max_total_duration") = py::none(), py::arg("max_total_size_mb") = py::none(),
               py::arg("buffer_size_mb") = py::none(),
               "__init__($self, output_path, timestamp_filename=None, frames_per_file=None, "
               "duration_per_file=None, size_per_file_mb=None, max_total_frames=None, max_total_duration=None, "
               "max_total_size_mb=None, buffer_size_mb=None)\n--\n\n"
               "Create a recorder and its first file\n\n"
               "Args:\n"
               "    output_path (str): Base path of the recording, ending in .bin or .tmso\n"
               "    timestamp_filename (bool): Add the recording's start time to file names. Default: True\n"
               "    frames_per_file (int): Split after this many frames in one file. Default: no limit\n"
               "    duration_per_file (int): Split when a file has been open this many seconds. Default: no limit\n"
               "    size_per_file_mb (int): Split when a file has reached this many MB. Default: no limit\n"
               "    max_total_frames (int): Stop after this many frames. Default: no limit\n"
               "    max_total_duration (int): Stop after this many seconds. Default: no limit\n"
               "    max_total_size_mb (int): Stop when all files together reach this many MB. Default: no limit\n"
               "    buffer_size_mb (int): Largest frame message, 1 to 64 MB. Default: 4");

  recorder.def(
      "record_frame",
      [ok, split, stop](PyRecorder& self, py::object frame) -> py::object {
        // The frame is converted before the finalized check, so a wrong argument type is reported
        // even on a finalized recorder.
        const TamsioFrame& value = to_instance<TamsioFrame>(frame, "frame");
        // A finalized recorder refuses frames with OSError; it is never reopened.
        if (!self.recorder) raise(PyExc_OSError, "Recorder has already been finalized");
        auto status = self.recorder->record_frame(value);
        if (!status) raise(PyExc_OSError, fmt::format("Failed to record frame: {}", status.error().message()));
        // Returns the captured class attributes, so the result is the very object RecordStatus.OK,
        // SPLIT or STOP and compares both equal and identical to it.
        switch (*status) {
          case rec::RecordStatus::Ok: return ok;
          case rec::RecordStatus::Split: return split;
          case rec::RecordStatus::Stop: return stop;
        }
        return ok;
      },
      py::arg("frame"),
      "record_frame($self, frame)\n--\n\n"
      "Record a frame\n\n"
      "Returns:\n"
      "    RecordStatus.OK: frame written, continue\n"
      "    RecordStatus.SPLIT: frame written as the first frame of a new file\n"
      "    RecordStatus.STOP: a total limit is reached, stop recording");

  // Calls PyRecorder::finalize, which does nothing once the recorder is gone.
  recorder.def(
      "finalize", [](PyRecorder& self) { self.finalize(); },
      "finalize($self)\n--\n\n"
      "Finalize the recording and close the current file. A second call does nothing.");

  // Both counters read 0 once finalized, since the recorder that holds them is gone.
  recorder.def_property_readonly(
      "frames_recorded",
      [](const PyRecorder& self) -> uint64_t { return self.recorder ? self.recorder->frames_recorded() : 0; },
      "Frames written in the whole recording (0 after finalize)");
  recorder.def_property_readonly(
      "split_count",
      [](const PyRecorder& self) -> uint64_t { return self.recorder ? self.recorder->split_count() : 0; },
      "Files created so far (0 after finalize)");
  recorder.def_property_readonly(
      "paths",
      [](const PyRecorder& self) {
        // A fresh list of str on each access; changing it does not touch the recorder.
        py::list out;
        for (const std::string& path : self.paths()) out.append(py::str(path));
        return out;
      },
      "Paths of the files created so far, in order (kept after finalize)");
  // Turns false at the first finalize call, even when that call raises.
  recorder.def_property_readonly(
      "is_active", [](const PyRecorder& self) { return self.recorder.has_value(); },
      "True until finalize");

  recorder.def(
      "__repr__",
      [](const PyRecorder& self) {
        // After finalize only the inactive state is shown, the counters being gone.
        if (!self.recorder) return std::string("TamsioRecorder(active=false)");
        return fmt::format("TamsioRecorder(frames_recorded={}, split_count={}, active=true)",
                           self.recorder->frames_recorded(), self.recorder->split_count());
      },
      "__repr__($self)\n--\n\nReturn repr(self).");
  // Returns the same object, so "with TamsioRecorder(...) as r" binds the recorder itself.
  recorder.def(
      "__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\nReturn the recorder.");
  recorder.def(
      "__exit__",
      [](PyRecorder& self, py::object, py::object, py::object) {
        self.finalize();
        // False tells Python not to suppress an exception raised in the with block; a failing
        // finalize raises its own OSError from here.
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
      "Finalize if still active; exceptions propagate.");
}

}  // namespace tamsio::py_bind
