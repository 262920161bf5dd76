// Entry point of the extension module inside the `tamsio_api` package
// (tamsio_api/_tamsio_api.*.so, re-exported whole by tamsio_api/__init__.py).
// Importing it only registers classes and functions: no thread starts, no
// socket opens and no logger is installed until the caller asks for it.
#include <pybind11/pybind11.h>

#include "common/internal_fault.hpp"
#include "python/bindings.hpp"
#include "tamsio_proto/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tamsio_api, m) {
  // Classes, functions and exceptions take their __module__ from the module's
  // name while they are defined: they belong to the package `tamsio_api`, as
  // users import, pickle and print them.
  const py::object own_name = m.attr("__name__");
  m.attr("__name__") = "tamsio_api";

  // Docstrings carry their own text signatures ("name($self, ...)\n--\n\n").
  py::options options;
  options.disable_function_signatures();

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tamsio::InternalFault& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  // Registration order: TamsioFrame, TamsioPlayback, TamsioClient, NimbarConfig,
  // NimbarClient, TamsioRecorder, RecordStatus, init_tamsio_logging,
  // create_default_frame, create_test_frame.
  tamsio::py_bind::init_frame(m);
  tamsio::py_bind::init_playback(m);
  tamsio::py_bind::init_points_client(m);
  tamsio::py_bind::init_config(m);
  tamsio::py_bind::init_client(m);
  tamsio::py_bind::init_recorder(m);
  tamsio::py_bind::init_logging(m);
  tamsio::py_bind::init_frame_factories(m);

  // Typed frames, the readable config, the record index and the version.
  tamsio::py_bind::init_drop_reason(m);
  tamsio::py_bind::init_config_export(m);
  tamsio::py_bind::init_record_index(m);
  tamsio::py_bind::init_example_config(m);
  m.attr("__version__") = tamsio::package_version_text(tamsio::kInterfaceVersion);

  tamsio::py_bind::expose_method_signatures(m);
  m.attr("__name__") = own_name;
}
