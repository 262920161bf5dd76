// The Python class TamsioClient: a multicast point-stream client with a
// runtime of its own, handing out the newest frame as a TamsioFrame (at once,
// after a wait, or as an iterator), its statistics as a TamsioClientStats, and
// a `with` block (or close()) that releases it. Creation failures raise
// OSError; an internal fault raises RuntimeError "uncaught panic at ffi
// boundary".
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/runtime.hpp"
#include "points_client/points_client.hpp"
#include "python/bindings.hpp"
#include "python/named_counts.hpp"
#include "python/waiting.hpp"
#include "spn/spn.hpp"
#include "tamsio_proto/frame.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

using points::PointsClient;
using points::PointsClientOptions;

// Runs `body`; an internal fault leaves as RuntimeError with the boundary's text.
template <class F>
auto at_boundary(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const InternalFault& fault) {
    TLOG_ERROR(kPointsClientPyLogTarget, "Internal fault: {}", fault.what());
    PyErr_SetString(PyExc_RuntimeError, "uncaught panic at ffi boundary");
    throw py::error_already_set();
  }
}

// A required str argument.
std::string str_arg(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(fmt::format("argument '{}': expected str, got '{}'", name, type_name(value)));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();  // lone surrogates
  return std::string(utf8, static_cast<size_t>(size));
}

// None gives `fallback`; otherwise True or False (1 and 0 are refused).
bool bool_arg(py::handle value, const char* name, bool fallback) {
  if (value.is_none()) return fallback;
  if (!PyBool_Check(value.ptr())) {
    throw py::type_error(
        fmt::format("argument '{}': '{}' object cannot be converted to 'bool'", name, type_name(value)));
  }
  return value.ptr() == Py_True;
}

// The client and its runtime. Releasing it releases the client (its summary,
// the receive task's cancellation), then shuts the runtime down.
struct HeldClient {
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<PointsClient> client;

  HeldClient() = default;
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;
  ~HeldClient() {
    client.reset();
    if (runtime) runtime->shutdown();
  }
};

// What a Python TamsioClient holds: the client until close() (or the end of
// a `with` block), then the counts it ended with. A wait on another thread
// holds the client too, so that close() never frees it under that wait; the
// wait then lets go of it as it returns.
struct PyTamsioClient {
  std::shared_ptr<HeldClient> held;
  points::PointsClientStats final_stats;
};

// ---- TamsioClientStats: a named tuple of the client's counts ----------------

PyStructSequence_Field g_points_stats_fields[] = {
    {const_cast<char*>("frames_read"), const_cast<char*>("frames collected by the caller")},
    {const_cast<char*>("frames_dropped"), const_cast<char*>("frames replaced before they were collected")},
    {const_cast<char*>("point_groups_received"), const_cast<char*>("PointGroup messages decoded")},
    {const_cast<char*>("point_groups_dropped"), const_cast<char*>("groups missing from the sequence")},
    {const_cast<char*>("undecodable"), const_cast<char*>("datagrams cut to the receive buffer or not a message")},
    {const_cast<char*>("foreign_datagrams"), const_cast<char*>("dropped: not sent by the configured source")},
    {nullptr, nullptr}};

PyStructSequence_Desc g_points_stats_desc = {
    const_cast<char*>("tamsio_api.TamsioClientStats"),
    const_cast<char*>("Counts of a TamsioClient since its creation, final once it is closed.\n\n"
                      "A read-only named tuple: fields by name (stats.point_groups_dropped) or position,\n"
                      "and a repr that names them. Each field is the figure that the client's summary\n"
                      "logs when it is released."),
    g_points_stats_fields,
    static_cast<int>(std::size(g_points_stats_fields) - 1),
};

PyTypeObject* g_points_stats_type = nullptr;

py::object make_points_stats(const points::PointsClientStats& s) {
  return make_counts(g_points_stats_type, {s.frames_read, s.frames_dropped, s.point_groups_received, s.point_groups_dropped,
                                    s.undecodable, s.foreign_datagrams});
}

// ---- waiting for a frame, release ----------------------------------------------

// The newest frame not returned before, waiting up to `timeout` seconds (None:
// without limit) for one; None at once once the client is closed or a console
// shutdown ended its waits. The wait sleeps without the interpreter lock and
// takes the console shutdown signals meanwhile (PointsClient::watch_console);
// on the main thread it wakes every 100 ms to let Python's other signal
// handlers run (a handler that raises ends the wait with its exception).
py::object receive_points_frame(PyTamsioClient& self, py::handle timeout) {
  const std::optional<std::chrono::steady_clock::time_point> deadline = deadline_after(timeout);
  const std::shared_ptr<HeldClient> held = self.held;
  if (!held) return py::none();
  PointsClient& client = *held->client;
  const bool check_signals = on_main_thread();
  std::optional<points::ConsoleWatch> watch;
  for (;;) {
    if (self.held != held || client.waits_ended()) return py::none();  // closed meanwhile, or Ctrl+C
    if (client.frame_ready()) {
      if (std::optional<TamsioFrame> frame = client.copy_latest()) return py::cast(std::move(*frame));
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return py::none();
    if (!watch) watch.emplace(client.watch_console());
    const std::optional<std::chrono::steady_clock::time_point> until = next_step(deadline, check_signals);
    bool ended = false;
    {
      py::gil_scoped_release unlocked;
      ended = !client.wait_until_step(until) && client.waits_ended();
    }
    if (ended) return py::none();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Releases the client: receiving ends, the counts are kept, waits on other
// threads end, and the client and its runtime go (at once, or when the last
// of those waits returns). Closing again does nothing.
void close_client(PyTamsioClient& self) {
  std::shared_ptr<HeldClient> held = self.held;
  if (!held) return;
  {
    py::gil_scoped_release unlocked;
    held->client->stop_receiving();
  }
  // From here no collection starts: every method checks `held` first.
  if (self.held == held) {
    self.final_stats = held->client->stats();
    self.held.reset();
  }
  held->client->end_waits();
  {
    py::gil_scoped_release unlocked;
    held.reset();
  }
}

std::unique_ptr<PyTamsioClient> create(const std::string& bind_addr, const std::string& group_addr,
                                       const std::string& interface_addr, std::optional<std::string> source_addr,
                                       const PointsClientOptions& options, bool disable_spn) {
  auto out = std::make_shared<HeldClient>();
  try {
    out->runtime = std::make_unique<rt::Runtime>();
  } catch (const std::system_error& e) {
    raise_os_error(fmt::format("Failed to create runtime: {}", e.what()));
  } catch (const std::bad_alloc& e) {
    raise_os_error(fmt::format("Failed to create runtime: {}", e.what()));
  }
  std::optional<spn::SpnFilter> filter;
  if (!disable_spn) filter.emplace(spn::SpnConfig{});
  auto client = PointsClient::create(*out->runtime, udp::MulticastReceiverConfig{bind_addr, group_addr, interface_addr,
                                                                             std::move(source_addr)},
                                     options, std::move(filter));
  if (!client) raise_os_error(fmt::format("Failed to create client: {}", client.error().message()));
  out->client = std::move(*client);
  return std::make_unique<PyTamsioClient>(PyTamsioClient{std::move(out), {}});
}

}  // namespace

void init_points_client(py::module_& m) {
  if (g_points_stats_type == nullptr) g_points_stats_type = add_counts_type(m, "TamsioClientStats", g_points_stats_desc);

  py::class_<PyTamsioClient> cls(
      m, "TamsioClient",
      "TamsioClient(bind_addr, group_addr, interface_addr, filter_points=None, use_msg_stamps=None, "
      "track_timing=None, disable_spn=None, source_addr=None)\n--\n\n"
      "Python wrapper for PointsClient\n"
      "Provides simple interface for receiving frames over UDP");

  cls.def(py::init([](py::object bind_addr, py::object group_addr, py::object interface_addr, py::object filter_points,
                      py::object use_msg_stamps, py::object track_timing, py::object disable_spn,
                      py::object source_addr) {
            return at_boundary([&] {
              const std::string bind = str_arg(bind_addr, "bind_addr");
              const std::string group = str_arg(group_addr, "group_addr");
              const std::string interface = str_arg(interface_addr, "interface_addr");
              const PointsClientOptions options{
                  .filter_points = bool_arg(filter_points, "filter_points", true),
                  .use_msg_stamps = bool_arg(use_msg_stamps, "use_msg_stamps", false),
                  .track_timing = bool_arg(track_timing, "track_timing", false),
              };
              const bool no_spn = bool_arg(disable_spn, "disable_spn", false);
              std::optional<std::string> source;
              if (!source_addr.is_none()) source = str_arg(source_addr, "source_addr");
              return create(bind, group, interface, std::move(source), options, no_spn);
            });
          }),
          py::arg("bind_addr"), py::arg("group_addr"), py::arg("interface_addr"), py::arg("filter_points") = py::none(),
          py::arg("use_msg_stamps") = py::none(), py::arg("track_timing") = py::none(),
          py::arg("disable_spn") = py::none(), py::arg("source_addr") = py::none(),
          // "self", not "$self": inspect then drops it once, for the class's signature.
          "__init__(self, bind_addr, group_addr, interface_addr, filter_points=None, use_msg_stamps=None, "
          "track_timing=None, disable_spn=None, source_addr=None)\n--\n\n"
          "Create a new multicast client\n"
          "\n"
          "Args:\n"
          "    bind_addr: Local socket address to bind to (e.g., \"0.0.0.0:4444\")\n"
          "    group_addr: Multicast group address (e.g., \"224.0.0.0\")\n"
          "    interface_addr: Interface address (e.g., \"127.0.0.1\")\n"
          "    filter_points: Whether to filter out invalid points (default: true)\n"
          "    use_msg_stamps: Whether to use timestamps from received point groups [false = use system time] "
          "(default: false)\n"
          "    track_timing: Whether to collect statistics on packet timing and latency (default: false)\n"
          "    disable_spn: Whether to disable Single Point Noise filtering (default: false)\n"
          "    source_addr: The sensor's IPv4 address: the group is joined for this source only, and "
          "datagrams from any other sender are dropped and counted (default: None = any sender)\n"
          "\n"
          "Warning:\n"
          "    Do NOT set disable_spn=True with Nimbar Dev Kit (Ferndusk) units!");

  cls.def(
      "try_receive_frame",
      [](PyTamsioClient& self) -> py::object {
        return at_boundary([&]() -> py::object {
          if (!self.held) return py::none();
          std::optional<TamsioFrame> frame = self.held->client->copy_latest();
          if (!frame) return py::none();
          return py::cast(std::move(*frame));
        });
      },
      "try_receive_frame($self)\n--\n\n"
      "Try to get the latest frame if available\n\n"
      "Returns:\n"
      "    TamsioFrame if new data is available, None otherwise");

  cls.def(
      "receive_frame",
      [](PyTamsioClient& self, py::object timeout) {
        return at_boundary([&] { return receive_points_frame(self, timeout); });
      },
      py::arg("timeout") = py::none(),
      "receive_frame($self, timeout=None)\n--\n\n"
      "Wait for the next frame and return it.\n\n"
      "Args:\n"
      "    timeout (float): Seconds to wait at most. Default: None (no limit)\n\n"
      "Returns:\n"
      "    TamsioFrame not returned before, or None when the timeout passes, the\n"
      "    client is closed, or Ctrl+C (or another console shutdown signal) came\n"
      "    during a wait of this client: the client takes those signals while it\n"
      "    waits, and from then on returns None at once. Other Python threads run\n"
      "    while it waits; it wakes as soon as a frame is published.");

  cls.def(
      "frames",
      [](py::object self, py::object timeout) { return tamsio::py_bind::frames_until_none(self, timeout); },
      py::arg("timeout") = py::none(),
      "frames($self, timeout=None)\n--\n\n"
      "Iterate over frames as they are published.\n\n"
      "Each step waits as receive_frame(timeout) does. The iteration ends when the\n"
      "client is closed, on Ctrl+C during a wait (the client takes the signal, so the\n"
      "loop ends cleanly instead of raising KeyboardInterrupt) or when no frame comes\n"
      "within timeout seconds.\n\n"
      "Example:\n"
      "    with TamsioClient(\"0.0.0.0:4444\", \"224.0.0.0\", \"127.0.0.1\") as client:\n"
      "        for frame in client.frames():\n"
      "            print(frame)");

  cls.def(
      "stats",
      [](const PyTamsioClient& self) {
        return make_points_stats(self.held ? self.held->client->stats() : self.final_stats);
      },
      "stats($self)\n--\n\n"
      "Counts since the client was created, final once it is closed.\n\n"
      "Returns:\n"
      "    TamsioClientStats: frames read and dropped, point groups received and\n"
      "    dropped, undecodable and foreign datagrams. Each equals what the client's\n"
      "    summary logs when it is released.");

  cls.def(
      "close", [](PyTamsioClient& self) { at_boundary([&] { close_client(self); }); },
      "close($self)\n--\n\n"
      "Release the client: its socket is closed, its summary logged and its runtime\n"
      "shut down. Afterwards receive_frame and try_receive_frame return None, frames()\n"
      "ends at once and stats() gives the final counts. Safe to call more than once.");

  cls.def(
      "__enter__", [](py::object self) { return self; },
      "__enter__($self)\n--\n\n"
      "Return the client, which runs from its creation: `with TamsioClient(...) as client:`.");
  cls.def(
      "__exit__",
      [](PyTamsioClient& self, py::object, py::object, py::object) {
        at_boundary([&] { close_client(self); });
        return false;
      },
      py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
      "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
      "Close the client; an exception raised in the block goes on.");
}

}  // namespace tamsio::py_bind
