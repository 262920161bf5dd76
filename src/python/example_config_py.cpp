// example_config(): where the example client configuration installed with the
// module lies, so that programs and the README's tour find it from any folder.
// It is installed as share/tamsio_api/nimbar_config.json under the
// environment's prefix, beside the frame schema; the package's own record of
// its files says where that is for this installation.
#include <pybind11/pybind11.h>

#include <string>

#include "python/bindings.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

constexpr const char* kExampleConfigEnd = "share/tamsio_api/nimbar_config.json";

py::str example_config() {
  const py::object metadata = py::module_::import("importlib.metadata");
  const py::object os_path = py::module_::import("os.path");
  py::object files = py::none();
  try {
    files = metadata.attr("files")("tamsio_api");
  } catch (py::error_already_set& e) {
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
  }
  if (!files.is_none()) {
    for (py::handle f : files) {
      const std::string name = py::str(f);
      if (name.size() >= std::string(kExampleConfigEnd).size() && name.ends_with(kExampleConfigEnd)) {
        py::str path = os_path.attr("normpath")(f.attr("locate")());
        if (os_path.attr("isfile")(path).cast<bool>()) return path;
      }
    }
  }
  raise(PyExc_FileNotFoundError, "The example configuration is not installed with tamsio_api");
}

}  // namespace

void init_example_config(py::module_& m) {
  m.def("example_config", &example_config,
        "example_config()\n--\n\n"
        "Path of the example client configuration installed with the module (every key at its\n"
        "default): NimbarConfig.from_json(example_config()) works from any folder.\n"
        "FileNotFoundError when this installation does not carry it.");
}

}  // namespace tamsio::py_bind
