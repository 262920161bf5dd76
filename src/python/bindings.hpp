// Registration functions of the Python module, one per class family. The
// module's entry point (module.cpp) calls them in the module's order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tamsio::py_bind {

// Raises `type` (a Python exception class) with `message`.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, pybind11::str(message).ptr());
  throw pybind11::error_already_set();
}

[[noreturn]] inline void raise_os_error(const std::string& message) { raise(PyExc_OSError, message); }

// The name of a value's type, as Python's own messages give it.
inline const char* type_name(pybind11::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The TamsioFrame class.
void init_frame(pybind11::module_& m);
// The TamsioClient class (the point-stream client).
void init_points_client(pybind11::module_& m);
// The NimbarConfig class.
void init_config(pybind11::module_& m);
// The NimbarClient class.
void init_client(pybind11::module_& m);
void init_logging(pybind11::module_& m);
// create_default_frame and create_test_frame.
void init_frame_factories(pybind11::module_& m);

// The TamsioPlayback class.
void init_playback(pybind11::module_& m);
// The TamsioRecorder and RecordStatus classes.
void init_recorder(pybind11::module_& m);
// The RecordIndex class (a data log file's records).
void init_record_index(pybind11::module_& m);

// DropReason, the IntEnum of the stored drop codes.
void init_drop_reason(pybind11::module_& m);
// NimbarConfig.to_dict and NimbarConfig.to_json (the config's readable side).
void init_config_export(pybind11::module_& m);
// example_config(), the path of the installed example configuration.
void init_example_config(pybind11::module_& m);

// Called last: lets inspect and help() read the parameters of every method of
// the module's classes from its "($self, ...)" text signature.
void expose_method_signatures(pybind11::module_& m);

}  // namespace tamsio::py_bind
