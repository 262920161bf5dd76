// Registration functions of the Python module, one per class family. The
// module's entry point (module.cpp) calls them in the module's order.
#pragma once

#include <pybind11/pybind11.h>

namespace tamsio::py_bind {

// The TamsioFrame class.
void init_frame(pybind11::module_& m);
// The TamsioClient class (the point-stream client).
void init_points_client(pybind11::module_& m);
// The NimbarConfig class.
void init_config(pybind11::module_& m);
// The NimbarClient class.
void init_client(pybind11::module_& m);
void init_logging(pybind11::module_& m);
// create_default_frame and create_test_frame.
void init_frame_factories(pybind11::module_& m);

}  // namespace tamsio::py_bind
