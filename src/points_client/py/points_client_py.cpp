// The Python class TamsioClient: a multicast point-stream client with a
// runtime of its own, handing out the newest frame as a TamsioFrame. Creation
// failures raise OSError; an internal fault raises RuntimeError
// "uncaught panic at ffi boundary".
#include <pybind11/pybind11.h>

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

// What a Python TamsioClient holds. Releasing it releases the client (its
// summary, the receive task's cancellation), then shuts the runtime down.
struct PyTamsioClient {
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<PointsClient> client;

  PyTamsioClient() = default;
  PyTamsioClient(const PyTamsioClient&) = delete;
  PyTamsioClient& operator=(const PyTamsioClient&) = delete;
  ~PyTamsioClient() {
    client.reset();
    if (runtime) runtime->shutdown();
  }
};

std::unique_ptr<PyTamsioClient> create(const std::string& bind_addr, const std::string& group_addr,
                                       const std::string& interface_addr, std::optional<std::string> source_addr,
                                       const PointsClientOptions& options, bool disable_spn) {
  auto out = std::make_unique<PyTamsioClient>();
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
  return out;
}

}  // namespace

void init_points_client(py::module_& m) {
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
          std::optional<TamsioFrame> frame = self.client->copy_latest();
          if (!frame) return py::none();
          return py::cast(std::move(*frame));
        });
      },
      "try_receive_frame($self)\n--\n\n"
      "Try to get the latest frame if available\n\n"
      "Returns:\n"
      "    TamsioFrame if new data is available, None otherwise");
}

}  // namespace tamsio::py_bind
