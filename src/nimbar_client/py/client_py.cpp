// The Python class NimbarClient: a sensor client with its own runtime, handing
// out the newest frame as a TamsioFrame (at once, after a wait, or as an
// iterator), its statistics as a NimbarClientStats, and a `with` block that
// starts and stops it. Failures of creation and start raise OSError with the
// error's outermost message.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nimbar_client/nimbar_client.hpp"
#include "nimbar_client/nimbar_config.hpp"
#include "python/arguments.hpp"
#include "python/bindings.hpp"
#include "python/named_counts.hpp"
#include "python/waiting.hpp"
#include "tamsio_proto/frame.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

using nimbar::NimbarClient;
using nimbar::NimbarConfig;
namespace rt = tamsio::rt;

constexpr auto kWaitStep = std::chrono::milliseconds(100);

// What a Python NimbarClient holds; releasing it releases the client.
struct PyNimbarClient {
  std::unique_ptr<NimbarClient> client;
};

// ---- NimbarClientStats: a named tuple of the client's counts ----------------

#define TAMSIO_STATS_FIELD_DESC(name, doc) {const_cast<char*>(#name), const_cast<char*>(doc)},
PyStructSequence_Field g_stats_fields[] = {
    TAMSIO_CLIENT_STATS_FIELDS(TAMSIO_STATS_FIELD_DESC){nullptr, nullptr}};
#undef TAMSIO_STATS_FIELD_DESC

PyStructSequence_Desc g_stats_desc = {
    const_cast<char*>("tamsio_api.NimbarClientStats"),
    const_cast<char*>("Counts of a NimbarClient's current run, or of its latest run once stopped.\n\n"
                      "A read-only named tuple: fields by name (stats.peaks_lost) or position, and a\n"
                      "repr that names them. Each field is the figure that the matching log line\n"
                      "reports. All zero before the first start; start() sets them back to zero;\n"
                      "stop() keeps them."),
    g_stats_fields,
    static_cast<int>(std::size(g_stats_fields) - 1),
};

// The type, made once when the module is initialised; it lives as long as the
// process (the module holds it too).
PyTypeObject* g_stats_type = nullptr;

py::object make_stats(const nimbar::ClientStats& s) {
#define TAMSIO_STATS_VALUE(name, doc) s.name,
  return make_counts(g_stats_type, {TAMSIO_CLIENT_STATS_FIELDS(TAMSIO_STATS_VALUE)});
#undef TAMSIO_STATS_VALUE
}

// ---- waiting for a frame -------------------------------------------------------

// The newest frame not returned before, waiting up to `timeout` seconds (None:
// without limit) for one. The wait sleeps on the frame slot's condition
// variable without the interpreter lock: it ends when a frame is published,
// the client stops running or the time is up. On the main thread it wakes
// every 100 ms to let Python's signal handlers run (a handler that raises ends
// the wait with its exception).
py::object receive_frame(PyNimbarClient& self, py::handle timeout) {
  const std::optional<std::chrono::steady_clock::time_point> deadline = deadline_after(timeout);
  const bool check_signals = on_main_thread();
  NimbarClient& client = *self.client;
  for (;;) {
    TamsioFrame frame;
    if (client.read_latest(frame)) return py::cast(std::move(frame));
    // Taken with the interpreter lock held: another thread may start or stop
    // the client while this one waits, and the slot outlives a restart.
    std::shared_ptr<nimbar::LatestFrameSlot> slot = client.frame_slot();
    if (!slot || !client.is_running()) return py::none();
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return py::none();
    const std::optional<std::chrono::steady_clock::time_point> until = next_step(deadline, check_signals);
    {
      py::gil_scoped_release unlocked;
      slot->wait_for_unread(until);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace

void init_client(py::module_& m) {
  if (g_stats_type == nullptr) g_stats_type = add_counts_type(m, "NimbarClientStats", g_stats_desc);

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

  cls.def(
      "receive_frame", [](PyNimbarClient& self, py::object timeout) { return receive_frame(self, timeout); },
      py::arg("timeout") = py::none(),
      "receive_frame($self, timeout=None)\n--\n\n"
      "Wait for the next assembled frame and return it.\n\n"
      "Args:\n"
      "    timeout (float): Seconds to wait at most. Default: None (no limit)\n\n"
      "Returns:\n"
      "    TamsioFrame not returned before, or None when the timeout passes or the\n"
      "    client is not running (never started, stopped, or shut down by Ctrl+C or\n"
      "    another console signal). Other Python threads run while it waits; it wakes\n"
      "    as soon as a frame is assembled or the client stops.");

  cls.def(
      "frames",
      [](py::object self, py::object timeout) { return tamsio::py_bind::frames_until_none(self, timeout); },
      py::arg("timeout") = py::none(),
      "frames($self, timeout=None)\n--\n\n"
      "Iterate over frames as they are assembled.\n\n"
      "Each step waits as receive_frame(timeout) does. The iteration ends when the\n"
      "client stops running (stop(), or Ctrl+C: the client takes the signal, so the\n"
      "loop ends cleanly instead of raising KeyboardInterrupt) or when no frame comes\n"
      "within timeout seconds.\n\n"
      "Example:\n"
      "    with NimbarClient(config) as client:\n"
      "        for frame in client.frames():\n"
      "            print(frame)");

  cls.def(
      "stats",
      [](const PyNimbarClient& self) {
        // After a stop, the counts settle when the cancelled pipeline has ended.
        const rt::TaskHandle ending = self.client->ending_pipeline();
        {
          py::gil_scoped_release unlocked;
          (void)ending.wait_for(NimbarClient::kPipelineSettle);
        }
        return make_stats(self.client->stats());
      },
      "stats($self)\n--\n\n"
      "Counts of the current run, or of the latest run once stopped.\n\n"
      "Returns:\n"
      "    NimbarClientStats: datagrams received, lost and duplicated, heartbeats,\n"
      "    backpressure drops, undecodable datagrams, ramps received, dropped and\n"
      "    duplicated, frames published, read and skipped. Each equals what the\n"
      "    shutdown summary or the read warnings log.");

  cls.def(
      "__enter__",
      [](py::object self) {
        PyNimbarClient& c = self.cast<PyNimbarClient&>();
        auto started = c.client->start();
        if (!started) raise_os_error(fmt::format("Failed to start NimbarClient: {}", started.error().message()));
        return self;
      },
      "__enter__($self)\n--\n\n"
      "Start the client and return it: `with NimbarClient(config) as client:`.");
  cls.def(
      "__exit__",
      [](PyNimbarClient& self, py::object, py::object, py::object) {
        self.client->stop();
        return false;
      },
      py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
      "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
      "Stop the client; an exception raised in the block goes on.");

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
