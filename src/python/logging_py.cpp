/*
 * Exposes logging setup to Python as one module function, init_tamsio_logging, which takes its
 * settings from the environment through log::init_from_env.
 */
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "common/log.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {

void init_logging(py::module_& m) {
  m.def(
      "init_tamsio_logging",
      [] {
        // A false result from init_from_env is taken to mean logging was already set up. pybind11
        // turns the std::runtime_error into Python's RuntimeError, so a repeat call raises instead
        // of quietly returning.
        if (!log::init_from_env()) {
          throw std::runtime_error(
              "Logging has already been initialized. Call init_logging() only once.");
        }
      },
      "init_tamsio_logging()\n--\n\n"
      "Initialize logging for the tamsio_api module.\n\n"
      "Log records go to standard error. The default level is info; the TAMSIO_LOG\n"
      "environment variable filters by level and module (for example \"debug\" or\n"
      "\"nimbar_pipeline=debug,warn\") and TAMSIO_LOG_STYLE selects colouring\n"
      "(\"auto\", \"always\", \"never\"). Call it once; a second call raises RuntimeError.");
}

}  // namespace tamsio::py_bind
