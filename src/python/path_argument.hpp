// File paths taken from Python: a str or an os.PathLike that gives one.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "python/arguments.hpp"

namespace tamsio::py_bind {

// The UTF-8 text of a str or of an os.PathLike's str. bytes paths raise
// TypeError, a lone surrogate ValueError; errors name `arg`. A NUL character
// is kept: the engines refuse such a name rather than cut it short.
inline std::string to_path(pybind11::handle value, const char* arg) {
  pybind11::object text = pybind11::reinterpret_borrow<pybind11::object>(value);
  if (!PyUnicode_Check(value.ptr())) {
    PyObject* fspath = PyOS_FSPath(value.ptr());
    if (fspath == nullptr || !PyUnicode_Check(fspath)) {
      Py_XDECREF(fspath);
      PyErr_Clear();
      raise_argument_error(PyExc_TypeError, arg,
                           std::string("expected str or os.PathLike, not ") + Py_TYPE(value.ptr())->tp_name);
    }
    text = pybind11::reinterpret_steal<pybind11::object>(fspath);
  }
  return to_utf8(text, arg);
}

}  // namespace tamsio::py_bind
