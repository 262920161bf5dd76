/*
 * Converts Python argument objects into a C++ bool, double or UTF-8 string, or into an exact
 * Python int, raising an error whose message starts with the argument's name when the value is the
 * wrong kind or cannot be represented. Every such failure goes through raise_argument_error, which
 * sets the Python error and throws error_already_set so that pybind11 passes it to the caller.
 * Errors that come from an object's own conversion hooks are passed on unchanged.
 */
#include "python/arguments.hpp"

#include <cstring>

#include <fmt/format.h>

#include "python/bindings.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

// NumPy's bool scalar, found by its type name so the module needs no NumPy
// headers ("numpy.bool" since NumPy 2, "numpy.bool_" before).
bool is_numpy_bool(py::handle value) {
  const char* name = type_name(value);
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// UTF-16 surrogate code points, U+D800 to U+DFFF. A str can hold one on its own, but strict UTF-8
// cannot encode it.
bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

void raise_argument_error(PyObject* type, const char* arg, std::string_view text) {
  // PyErr_SetString builds its own str from the text, so the temporary formatted string may be
  // destroyed before the throw.
  PyErr_SetString(type, fmt::format("argument '{}': {}", arg, text).c_str());
  throw py::error_already_set();
}

bool to_bool(py::handle value, const char* arg) {
  // These are identity checks against the two singletons, so the int 1, or any other truthy object
  // that is not a NumPy bool, falls through to the TypeError, unlike Python's bool().
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  if (is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value.ptr());
    // PyObject_IsTrue returns -1 with an error set when truth testing fails; that error is passed
    // on as it is.
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  // raise_argument_error is [[noreturn]], so control never reaches the end of this non-void
  // function.
  raise_argument_error(PyExc_TypeError, arg,
                       fmt::format("'{}' object cannot be converted to 'bool'", type_name(value)));
}

double to_real(py::handle value, const char* arg) {
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid result, so only -1.0 together with a pending error means failure. For
  // example, to_real(-1) returns -1.0 with no error set.
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_argument_error(PyExc_OverflowError, arg, "int too large to convert to float");
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_argument_error(PyExc_TypeError, arg, fmt::format("must be real number, not {}", type_name(value)));
    }
    throw py::error_already_set();  // raised by the object's own __float__
  }
  return v;
}

std::string to_utf8(py::handle value, const char* arg) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_argument_error(PyExc_TypeError, arg, fmt::format("must be str, not {}", type_name(value)));
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (bytes != nullptr) return std::string(bytes, static_cast<size_t>(size));
  // Errors other than a failed encoding, such as running out of memory, propagate unchanged.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  // Strict UTF-8 fails on nothing but surrogates, such as the "\udcff" that
  // os.fsdecode makes of a byte that is not UTF-8.
  const Py_ssize_t length = PyUnicode_GetLength(value.ptr());
  Py_ssize_t at = 0;
  while (at < length && !is_surrogate(PyUnicode_ReadChar(value.ptr(), at))) ++at;
  const Py_UCS4 c = at < length ? PyUnicode_ReadChar(value.ptr(), at) : 0;
  raise_argument_error(
      PyExc_ValueError, arg,
      fmt::format("the str holds the lone surrogate U+{:04X} at index {} and cannot be encoded as UTF-8",
                  static_cast<unsigned>(c), at));
}

namespace detail {

py::int_ to_index(py::handle value, const char* arg) {
  // PyNumber_Index returns a new reference to an int built from __index__, or null with an error
  // set.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_argument_error(PyExc_TypeError, arg,
                         fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)));
  }
  // reinterpret_steal takes over that new reference, so the int is released together with the
  // returned object.
  return py::reinterpret_steal<py::int_>(index);
}

void raise_out_of_range(const char* arg, long long lo, unsigned long long hi) {
  // lo is signed and hi unsigned, so the bounds of every integral type up to 64 bits print
  // exactly. For example, uint64_t gives "out of range for 0..18446744073709551615".
  raise_argument_error(PyExc_OverflowError, arg, fmt::format("out of range for {}..{}", lo, hi));
}

}  // namespace detail
}  // namespace tamsio::py_bind
