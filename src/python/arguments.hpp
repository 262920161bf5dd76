// Argument conversion shared by every binding of the module. An argument is
// taken whenever the interpreter itself would take it for its kind: an integer
// is anything with __index__ (int, NumPy integers), a real number anything with
// __float__ or __index__ (float, int, NumPy scalars), a bool is True, False or
// NumPy's bool_ (never the int 1). Every error names the argument: TypeError
// for the wrong kind, OverflowError for an integer outside its field's range,
// ValueError for a str that cannot be encoded as UTF-8.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsio::py_bind {

// Raises `type` with "argument '<arg>': <text>".
[[noreturn]] void raise_argument_error(PyObject* type, const char* arg, std::string_view text);

bool to_bool(pybind11::handle value, const char* arg);

// Rounded to a double as float() would; an int too large for it raises OverflowError.
double to_real(pybind11::handle value, const char* arg);

// The UTF-8 bytes of a str; a lone surrogate raises ValueError.
std::string to_utf8(pybind11::handle value, const char* arg);

namespace detail {
// The exact int of an integer argument (its __index__), or TypeError.
pybind11::int_ to_index(pybind11::handle value, const char* arg);
[[noreturn]] void raise_out_of_range(const char* arg, long long lo, unsigned long long hi);
}  // namespace detail

// An integer argument within the range of T, or OverflowError.
template <std::integral T>
  requires(!std::same_as<T, bool>)
T to_integer(pybind11::handle value, const char* arg) {
  const pybind11::int_ index = detail::to_index(value, arg);
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0 && std::in_range<T>(small)) return static_cast<T>(small);
  if constexpr (std::numeric_limits<T>::max() > std::numeric_limits<long long>::max()) {
    if (overflow > 0) {
      const unsigned long long large = PyLong_AsUnsignedLongLong(index.ptr());
      if (!PyErr_Occurred()) return static_cast<T>(large);
      PyErr_Clear();
    }
  }
  detail::raise_out_of_range(arg, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// A sequence of integers (a str is refused), each within the range of T. The
// whole sequence is converted before the caller changes anything.
template <std::integral T>
std::vector<T> to_integer_list(pybind11::handle value, const char* arg) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise_argument_error(PyExc_TypeError, arg,
                         std::string("expected a list of int, got '") + Py_TYPE(value.ptr())->tp_name + "'");
  }
  std::vector<T> out;
  for (pybind11::handle item : pybind11::reinterpret_borrow<pybind11::sequence>(value))
    out.push_back(to_integer<T>(item, arg));
  return out;
}

// An optional argument: None gives `fallback`, anything else goes through
// `convert` (one of the functions above).
template <class T, class Convert>
T or_default(pybind11::handle value, const char* arg, T fallback, Convert convert) {
  return value.is_none() ? fallback : convert(value, arg);
}

// An instance of the bound class T (or of a subclass), or TypeError.
template <class T>
T& to_instance(pybind11::handle value, const char* arg) {
  const pybind11::type cls = pybind11::type::of<T>();
  if (!pybind11::isinstance(value, cls)) {
    raise_argument_error(PyExc_TypeError, arg,
                         "must be " + cls.attr("__name__").cast<std::string>() + ", not " +
                             Py_TYPE(value.ptr())->tp_name);
  }
  return value.cast<T&>();
}

}  // namespace tamsio::py_bind
