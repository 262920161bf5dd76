// The C face of PointsClient: a handle record of two pointers (the client and
// its own runtime) returned and passed by value, creation on a unicast or
// multicast receiver, the newest frame as a Cap'n Proto message in the
// caller's buffer (at once or after a wait), its size, the statistics, and
// release. Failures are visible in the results and in tamsio_last_error();
// nothing is logged about them here.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "common/runtime.hpp"
#include "points_client/points_client.hpp"
#include "spn/spn.hpp"
#include "tamsio_api.h"

struct TamsioPointsClient {
  std::unique_ptr<tamsio::points::PointsClient> client;
};

struct TamsioRuntime {
  std::unique_ptr<tamsio::rt::Runtime> runtime;
};

namespace {

using tamsio::c_guard;
using tamsio::cbind::set_last_error;
using tamsio::cbind::text_argument;
using tamsio::points::PointsClient;
using tamsio::points::PointsClientOptions;

using tamsio::points::LatestFrame;
// The client's own statistics; ::PointsClientStats is the C struct.
using CoreStats = tamsio::points::PointsClientStats;

constexpr PointsClientHandle kNullHandle = {nullptr, nullptr};

// The C struct is the client's statistics field for field.
#define TAMSIO_CHECK_POINTS_STATS_FIELD(name)                                                            \
  static_assert(offsetof(::PointsClientStats, name) == offsetof(CoreStats, name) &&              \
                sizeof(::PointsClientStats::name) == sizeof(CoreStats::name));
TAMSIO_CHECK_POINTS_STATS_FIELD(frames_read)
TAMSIO_CHECK_POINTS_STATS_FIELD(frames_dropped)
TAMSIO_CHECK_POINTS_STATS_FIELD(point_groups_received)
TAMSIO_CHECK_POINTS_STATS_FIELD(point_groups_dropped)
TAMSIO_CHECK_POINTS_STATS_FIELD(undecodable)
TAMSIO_CHECK_POINTS_STATS_FIELD(foreign_datagrams)
#undef TAMSIO_CHECK_POINTS_STATS_FIELD
static_assert(sizeof(::PointsClientStats) == sizeof(CoreStats));

// Builds the runtime, then the client on it; the null handle when either
// fails (the runtime is shut down again then), with the reason recorded.
PointsClientHandle create(const char* function, const tamsio::udp::UdpReceiverConfig& receiver, bool filter_points,
                          bool disable_spn) {
  auto runtime = std::make_unique<TamsioRuntime>();
  try {
    runtime->runtime = std::make_unique<tamsio::rt::Runtime>();
  } catch (const std::system_error& e) {
    set_last_error(fmt::format("{}: Failed to build the async runtime: {}", function, e.what()));
    return kNullHandle;
  } catch (const std::bad_alloc&) {
    set_last_error(fmt::format("{}: Failed to build the async runtime: out of memory", function));
    return kNullHandle;
  }
  std::optional<tamsio::spn::SpnFilter> filter;
  if (!disable_spn) filter.emplace(tamsio::spn::SpnConfig{});
  const PointsClientOptions options{.filter_points = filter_points, .use_msg_stamps = false, .track_timing = false};
  auto client = PointsClient::create(*runtime->runtime, receiver, options, std::move(filter));
  if (!client) {
    set_last_error(fmt::format("{}: {}", function, client.error().chain()));
    return kNullHandle;  // `runtime` shuts down as it goes
  }
  return PointsClientHandle{new TamsioPointsClient{std::move(*client)}, runtime.release()};
}

// A multicast client named by C texts; `source_addr` may be NULL only where
// `with_source` is false.
PointsClientHandle points_client_on_group(const char* function, const char* bind_addr, const char* group_addr,
                                    const char* interface_addr, const char* source_addr, bool with_source,
                                    bool filter_points, bool disable_spn) {
  return c_guard(function, [&] {
    auto bind = text_argument(function, "bind_addr", bind_addr);
    if (!bind) return kNullHandle;
    auto group = text_argument(function, "group_addr", group_addr);
    if (!group) return kNullHandle;
    auto interface = text_argument(function, "interface_addr", interface_addr);
    if (!interface) return kNullHandle;
    std::optional<std::string> source;
    if (with_source) {
      auto text = text_argument(function, "source_addr", source_addr);
      if (!text) return kNullHandle;
      source = std::move(*text);
    }
    return create(function, tamsio::udp::MulticastReceiverConfig{*bind, *group, *interface, std::move(source)},
                  filter_points, disable_spn);
  });
}

}  // namespace

extern "C" {

PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                 const char* interface_addr, bool filter_points, bool disable_spn) {
  return points_client_on_group("new_multicast_points_client_c", bind_addr, group_addr, interface_addr, nullptr,
                                false, filter_points, disable_spn);
}

PointsClientHandle new_multicast_points_client_from_c(const char* bind_addr, const char* group_addr,
                                                      const char* interface_addr, const char* source_addr,
                                                      bool filter_points, bool disable_spn) {
  return points_client_on_group("new_multicast_points_client_from_c", bind_addr, group_addr, interface_addr,
                                source_addr, true, filter_points, disable_spn);
}

PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points, bool disable_spn) {
  constexpr const char* kFunction = "new_unicast_points_client_c";
  return c_guard(kFunction, [&] {
    auto bind = text_argument(kFunction, "bind_addr", bind_addr);
    if (!bind) return kNullHandle;
    return create(kFunction, tamsio::udp::UnicastReceiverConfig{*bind, std::nullopt}, filter_points, disable_spn);
  });
}

int32_t move_latest_into_c(PointsClientHandle handle, uint8_t* buffer, size_t buffer_len) {
  return c_guard("move_latest_into_c", [&]() -> int32_t {
    if (handle.client == nullptr || buffer == nullptr) {
      set_last_error(fmt::format("move_latest_into_c: null {}", handle.client == nullptr ? "client" : "buffer"));
      return -1;
    }
    // The result is an int32_t: no message longer than its largest value is written.
    const size_t usable = std::min<size_t>(buffer_len, std::numeric_limits<int32_t>::max());
    std::string error;
    auto written = handle.client->client->move_latest_into(std::span<uint8_t>(buffer, usable), &error);
    if (!written && !error.empty()) set_last_error("move_latest_into_c: " + error);
    return written ? static_cast<int32_t>(*written) : 0;
  });
}

int32_t points_client_wait_latest_into(PointsClientHandle handle, uint8_t* buffer, size_t capacity,
                                       int32_t timeout_ms) {
  constexpr const char* kFunction = "points_client_wait_latest_into";
  return c_guard(kFunction, [&]() -> int32_t {
    if (handle.client == nullptr || buffer == nullptr) {
      set_last_error(fmt::format("{}: null {}", kFunction, handle.client == nullptr ? "client" : "buffer"));
      return -1;
    }
    PointsClient& client = *handle.client->client;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout_ms >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The result is an int32_t: no message longer than its largest value is written.
    const std::span<uint8_t> usable(buffer, std::min<size_t>(capacity, std::numeric_limits<int32_t>::max()));
    // Another thread may collect the frame that woke this one: then wait on.
    while (client.wait_for_frame(deadline)) {
      // The result names a buffer too small and the frame stays for the
      // retry: that path is expected and logged at debug.
      LatestFrame::Collection got = client.collect_into(usable, tamsio::log::Level::Debug);
      switch (got.outcome) {
        case LatestFrame::Collect::Written: return static_cast<int32_t>(got.bytes);
        case LatestFrame::Collect::Nothing: continue;
        case LatestFrame::Collect::TooSmall:
          set_last_error(fmt::format("{}: {}", kFunction, got.error));
          return POINTS_CLIENT_BUFFER_TOO_SMALL;
        case LatestFrame::Collect::Failed:
          set_last_error(fmt::format("{}: {}", kFunction, got.error));
          return -1;
      }
    }
    return 0;
  });
}

int64_t points_client_latest_frame_size(PointsClientHandle handle) {
  constexpr const char* kFunction = "points_client_latest_frame_size";
  return c_guard(kFunction, [&]() -> int64_t {
    if (handle.client == nullptr) {
      set_last_error(fmt::format("{}: null client", kFunction));
      return -1;
    }
    auto size = handle.client->client->latest_message_size();
    if (!size) {
      set_last_error(fmt::format("{}: Failed to serialize frame: {}", kFunction, size.error().message()));
      return -1;
    }
    return size->has_value() ? static_cast<int64_t>(**size) : 0;
  });
}

bool points_client_stats(PointsClientHandle handle, ::PointsClientStats* stats) {
  constexpr const char* kFunction = "points_client_stats";
  return c_guard(kFunction, [&] {
    if (handle.client == nullptr || stats == nullptr) {
      set_last_error(fmt::format("{}: null {}", kFunction, handle.client == nullptr ? "client" : "stats"));
      return false;
    }
    const CoreStats s = handle.client->client->stats();
    *stats = ::PointsClientStats{s.frames_read,  s.frames_dropped, s.point_groups_received, s.point_groups_dropped,
                                 s.undecodable, s.foreign_datagrams};
    return true;
  });
}

void free_points_client(PointsClientHandle handle) {
  c_guard("free_points_client", [&] {
    delete handle.client;  // logs the summary and cancels the receive task
    if (handle.runtime != nullptr) {
      handle.runtime->runtime->shutdown();  // the task ends, the worker threads stop
      delete handle.runtime;
    }
  });
}

}  // extern "C"
