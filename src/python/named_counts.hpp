// The clients' statistics as read-only named tuples (struct sequences) that
// also offer what collections.namedtuple types offer beside fields by name:
// the field names in order (`_fields`) and a dict of the values (`_asdict()`).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>

namespace tamsio::py_bind {

// Makes the type described by `desc` (which must live as long as the process,
// as the type does), adds `_fields` and `_asdict`, and adds it to `m` under
// `name`.
PyTypeObject* add_counts_type(pybind11::module_& m, const char* name, PyStructSequence_Desc& desc);

// A new tuple of `type` holding `values`, one per field in order.
pybind11::object make_counts(PyTypeObject* type, std::initializer_list<uint64_t> values);

}  // namespace tamsio::py_bind
