// Methods whose signatures inspect and help() can read.
//
// pybind11 binds a method as a built-in function whose __self__ is its own
// function record. inspect therefore takes the "$self" of the text signature
// as already bound and drops it: a bound method loses its first real parameter
// and a class's signature cannot be found through its __init__. Once every
// class is registered, each method whose text signature starts with "($self"
// is put in its class as a method descriptor of the kind CPython uses for its
// own types: it calls the same function and shows the same __doc__ and
// __text_signature__, and has no __self__, so "$self" reads as the unbound
// first parameter and is dropped only when the method is bound.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <structmember.h>

#include "python/bindings.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

struct MethodDescriptor {
  PyObject_HEAD
  PyObject* function;  // the pybind11 function it calls
  PyObject* owner;     // the class it belongs to (__objclass__)
  vectorcallfunc vectorcall;
};

MethodDescriptor* as_descriptor(PyObject* self) { return reinterpret_cast<MethodDescriptor*>(self); }

PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(as_descriptor(self)->function, args, nargsf, kwnames);
}

// Looked up on an instance: a bound method; on the class: the descriptor itself.
PyObject* get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (instance == nullptr) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// __doc__, __name__ and __text_signature__ are the function's own.
PyObject* forward(PyObject* self, void* name) {
  return PyObject_GetAttrString(as_descriptor(self)->function, static_cast<const char*>(name));
}

PyObject* qualname(PyObject* self, void*) {
  try {
    const py::handle owner = as_descriptor(self)->owner;
    const py::handle function = as_descriptor(self)->function;
    return py::str("{}.{}").format(owner.attr("__qualname__"), function.attr("__name__")).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* repr(PyObject* self) {
  PyObject* name = PyObject_GetAttrString(as_descriptor(self)->function, "__name__");
  if (name == nullptr) return nullptr;
  PyObject* text = PyUnicode_FromFormat("<method '%U' of '%s' objects>", name,
                                        reinterpret_cast<PyTypeObject*>(as_descriptor(self)->owner)->tp_name);
  Py_DECREF(name);
  return text;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_descriptor(self)->function);
  Py_VISIT(as_descriptor(self)->owner);
  return 0;
}

int clear(PyObject* self) {
  Py_CLEAR(as_descriptor(self)->function);
  Py_CLEAR(as_descriptor(self)->owner);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef getset[] = {
    {"__doc__", forward, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__name__", forward, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__text_signature__", forward, nullptr, nullptr, const_cast<char*>("__text_signature__")},
    {"__qualname__", qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__objclass__", T_OBJECT, offsetof(MethodDescriptor, owner), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodDescriptor, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(get)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec spec = {
    "tamsio_api.method_descriptor",
    sizeof(MethodDescriptor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

py::object make_descriptor(py::handle type, py::handle function, py::handle owner) {
  auto* self = PyObject_GC_New(MethodDescriptor, reinterpret_cast<PyTypeObject*>(type.ptr()));
  if (self == nullptr) throw py::error_already_set();
  self->function = py::reinterpret_borrow<py::object>(function).release().ptr();
  self->owner = py::reinterpret_borrow<py::object>(owner).release().ptr();
  self->vectorcall = call;
  PyObject_GC_Track(self);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// A method as pybind11 binds it, with a text signature that begins with $self.
bool needs_descriptor(py::handle attr) {
  if (!PyInstanceMethod_Check(attr.ptr())) return false;
  const py::object signature =
      py::getattr(PyInstanceMethod_GET_FUNCTION(attr.ptr()), "__text_signature__", py::none());
  return py::isinstance<py::str>(signature) && signature.cast<std::string>().starts_with("($self");
}

}  // namespace

void expose_method_signatures(py::module_& m) {
  const py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
  if (!type) throw py::error_already_set();
  const py::object module_name = m.attr("__name__");
  for (auto [name, value] : py::dict(m.attr("__dict__"))) {
    if (!PyType_Check(value.ptr()) || !module_name.equal(value.attr("__module__"))) continue;
    for (auto [attr_name, attr] : py::dict(value.attr("__dict__"))) {
      if (!needs_descriptor(attr)) continue;
      py::setattr(value, attr_name, make_descriptor(type, PyInstanceMethod_GET_FUNCTION(attr.ptr()), value));
    }
  }
}

}  // namespace tamsio::py_bind
