/*
 * Builds read-only named-tuple types for count statistics and fills new instances of them.
 * add_counts_type makes the type, gives it _fields and _asdict, and adds it to the module. The
 * PyTypeObject* it returns is what make_counts needs to build each tuple from unsigned 64-bit
 * values.
 */
#include "python/named_counts.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {

PyTypeObject* add_counts_type(py::module_& m, const char* name, PyStructSequence_Desc& desc) {
  PyTypeObject* type = PyStructSequence_NewType(&desc);  // a reference kept for good
  if (type == nullptr) throw py::error_already_set();
  py::object type_object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
  // Only the first n_in_sequence fields are tuple items, so only those names go into _fields. For
  // example, n_in_sequence 3 gives three names.
  py::tuple names(static_cast<size_t>(desc.n_in_sequence));
  for (int i = 0; i < desc.n_in_sequence; ++i) names[static_cast<size_t>(i)] = py::str(desc.fields[i].name);
  type_object.attr("_fields") = names;
  // The lambda keeps its own copy of the names tuple. is_method makes it bind like a method, so
  // self is the counts tuple and item i pairs with names[i].
  type_object.attr("_asdict") = py::cpp_function(
      [names](py::tuple self) {
        py::dict out;
        for (size_t i = 0; i < names.size(); ++i) out[names[i]] = self[i];
        return out;
      },
      py::name("_asdict"), py::is_method(type_object),
      "_asdict($self)\n--\n\nA dict of each field's name and value, in field order.");
  m.add_object(name, type_object);
  return type;
}

py::object make_counts(PyTypeObject* type, std::initializer_list<uint64_t> values) {
  py::object out = py::reinterpret_steal<py::object>(PyStructSequence_New(type));
  if (!out) throw py::error_already_set();
  Py_ssize_t i = 0;
  // Values fill indices 0, 1, 2, … in list order, one per field.
  for (const uint64_t value : values) {
    PyObject* v = PyLong_FromUnsignedLongLong(value);
    // If a conversion fails, out's destructor frees the partly filled tuple while the exception
    // propagates.
    if (v == nullptr) throw py::error_already_set();
    PyStructSequence_SetItem(out.ptr(), i++, v);  // steals v
  }
  return out;
}

}  // namespace tamsio::py_bind
