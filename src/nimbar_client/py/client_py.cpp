// The Python class NimbarClient: a sensor client with its own runtime, handing
// out the newest frame as a TamsioFrame. Failures of creation and start raise
// OSError with the error's outermost message.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "nimbar_client/nimbar_client.hpp"
#include "nimbar_client/nimbar_config.hpp"
#include "python/arguments.hpp"
#include "python/bindings.hpp"
#include "tamsio_proto/frame.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

using nimbar::NimbarClient;
using nimbar::NimbarConfig;

constexpr auto kWaitStep = std::chrono::milliseconds(100);

[[noreturn]] void raise_os_error(const std::string& text) {
  PyErr_SetObject(PyExc_OSError, py::str(text).ptr());
  throw py::error_already_set();
}

// What a Python NimbarClient holds; releasing it releases the client.
struct PyNimbarClient {
  std::unique_ptr<NimbarClient> client;
};

}  // namespace

void init_client(py::module_& m) {
  py::class_<PyNimbarClient> cls(
      m, "NimbarClient",
      "NimbarClient(config)\n--\n\n"
      "Python client for receiving frames from a Nimbar LiDAR sensor.\n\n"
      "Example:\n"
      "    config = NimbarConfig()\n"
      "    config.set_bind_addr(\"0.0.0.0:5678\")\n"
      "    config.set_group_addr(\"224.0.0.0\")\n"
      "    config.set_interface_addr(\"0.0.0.0\")\n"
      "    client = NimbarClient(config)\n"
      "    client.start()\n"
      "    while client.is_running():\n"
      "        frame = client.try_receive_frame()\n"
      "        if frame is not None:\n"
      "            print(frame)\n"
      "    client.stop()");

  cls.def(py::init([](py::object config) {
            auto client = NimbarClient::create(to_instance<NimbarConfig>(config, "config"));
            if (!client) raise_os_error(fmt::format("Failed to create NimbarClient: {}", client.error().message()));
            return std::make_unique<PyNimbarClient>(PyNimbarClient{std::move(*client)});
          }),
          py::arg("config"),
          "__init__($self, config)\n--\n\n"
          "Create the client and its runtime from a copy of config; raises OSError if it is invalid.");

  cls.def(
      "start",
      [](PyNimbarClient& self) {
        auto started = self.client->start();
        if (!started) raise_os_error(fmt::format("Failed to start NimbarClient: {}", started.error().message()));
      },
      "start($self)\n--\n\n"
      "Start receiving and processing data.");

  cls.def(
      "stop", [](PyNimbarClient& self) { self.client->stop(); },
      "stop($self)\n--\n\n"
      "Stop receiving and processing data. Safe to call multiple times.\n"
      "The client can be restarted by calling start() again.");

  cls.def(
      "try_receive_frame",
      [](PyNimbarClient& self) -> py::object {
        TamsioFrame frame;
        if (!self.client->read_latest(frame)) return py::none();
        return py::cast(std::move(frame));
      },
      "try_receive_frame($self)\n--\n\n"
      "Try to get the latest assembled frame if one is available.\n\n"
      "Returns:\n"
      "    TamsioFrame if a new frame is available, None otherwise.\n"
      "    Logs a warning if frames were dropped since the last call.");

  cls.def(
      "is_running", [](const PyNimbarClient& self) { return self.client->is_running(); },
      "is_running($self)\n--\n\n"
      "Returns true if the client is running and no OS shutdown has been requested.");

  // Sleeps without the interpreter lock, so other Python threads run, and
  // gives Python's own signal handlers their turn between steps: a signal the
  // client does not take (a second Ctrl+C) raises here as usual.
  cls.def(
      "wait_for_shutdown",
      [](const PyNimbarClient& self) {
        while (self.client->is_running()) {
          {
            py::gil_scoped_release unlocked;
            std::this_thread::sleep_for(kWaitStep);
          }
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
      },
      "wait_for_shutdown($self)\n--\n\n"
      "Block the calling thread until an OS shutdown signal or stop() is called.");
}

}  // namespace tamsio::py_bind
