// NimbarConfig's readable side in Python: to_dict() gives every section and
// key as plain Python values, to_json(path) writes the file that from_json
// reads back to the same configuration.
#include <pybind11/pybind11.h>

#include <string>

#include "nimbar_client/nimbar_config.hpp"
#include "python/arguments.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {

void init_config_export(py::module_& m) {
  using nimbar::NimbarConfig;
  auto cls = py::reinterpret_borrow<py::class_<NimbarConfig>>(m.attr("NimbarConfig"));

  cls.def(
      "to_dict",
      [](const NimbarConfig& c) {
        // The JSON text read by Python's json module: the same keys and values
        // as to_json, with NaN and infinities kept.
        auto text = c.to_json_text(/*allow_non_finite=*/true);
        return py::module_::import("json").attr("loads")(*text);
      },
      "to_dict($self)\n--\n\n"
      "Get the configuration as a dict of its nine sections, each a dict of its keys.\n\n"
      "Keys and values are those of the JSON file format: absent optional values are None,\n"
      "floats hold the configured 32-bit value in its shortest form, iq_mask is a list of 8 bools.");

  cls.def(
      "to_json",
      [](const NimbarConfig& c, py::object path) {
        const std::string p = to_utf8(path, "path");
        if (auto text = c.to_json_text(); !text) {
          PyErr_SetObject(PyExc_ValueError,
                          py::str("Failed to write config file: " + p + ": " + text.error().chain()).ptr());
          throw py::error_already_set();
        }
        // A failure's whole chain is logged by the writer before it is raised.
        if (auto written = c.to_json(p); !written) {
          PyErr_SetObject(PyExc_OSError, py::str(written.error().chain()).ptr());
          throw py::error_already_set();
        }
      },
      py::arg("path"),
      "to_json($self, path)\n--\n\n"
      "Write the configuration to a JSON file that NimbarConfig.from_json reads back.\n\n"
      "Every section and key is written, in order; absent optional values as null.\n"
      "Raises ValueError for a value JSON cannot hold (NaN or infinity) and OSError when\n"
      "the file cannot be written.");
}

}  // namespace tamsio::py_bind
