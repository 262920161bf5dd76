// The C face of NimbarClient: creation, start, stop, the running state, the
// newest frame as a Cap'n Proto message in the caller's buffer (at once or
// after a wait), its size, the statistics, release. NULL handles are accepted
// as the header states; failures are logged with the function's name and
// recorded for tamsio_last_error.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_client/cbind/client_handle.hpp"
#include "nimbar_client/cbind/config_handle.hpp"
#include "tamsio_api.h"
#include "tamsio_proto/frame_codec.hpp"

using tamsio::kClientCppLogTarget;

using tamsio::c_guard;
using tamsio::cbind::set_last_error;
using tamsio::nimbar::ClientStats;
using tamsio::nimbar::NimbarClient;

namespace {

// The C struct is the client's statistics field for field.
#define TAMSIO_CHECK_STATS_FIELD(name, doc)                                                       \
  static_assert(offsetof(NimbarClientStats, name) == offsetof(ClientStats, name) &&               \
                sizeof(NimbarClientStats::name) == sizeof(ClientStats::name));
TAMSIO_CLIENT_STATS_FIELDS(TAMSIO_CHECK_STATS_FIELD)
#undef TAMSIO_CHECK_STATS_FIELD
static_assert(sizeof(NimbarClientStats) == sizeof(ClientStats));

// Logs `text` at error level and records it.
void fail_client(std::string text) {
  TLOG_ERROR(kClientCppLogTarget, "{}", text);
  set_last_error(std::move(text));
}

// The message of the newest frame not collected before, built unless the
// handle still holds that frame's message: the frame's number in its slot, or
// none. An encoder failure gives its error; that frame then counts as read,
// since it can never be handed out.
tamsio::Result<std::optional<uint64_t>> prepare_latest(NimbarClientHandle& h) {
  tamsio::nimbar::LatestFrameReader* reader = h.client->reader();
  if (!reader) return std::optional<uint64_t>();
  const std::optional<uint64_t> unread = reader->unread();
  if (!unread) return std::optional<uint64_t>();
  if (h.pending_slot == &reader->slot() && h.pending_frame == unread) return unread;
  tamsio::TamsioFrame frame;
  const std::optional<uint64_t> number = reader->peek(frame);  // newer than `unread` if one came meanwhile
  if (!number) return std::optional<uint64_t>();
  h.pending_frame.reset();
  auto message = tamsio::encode_frame(frame);
  if (!message) {
    reader->commit(*number);
    return std::move(message).error();
  }
  h.pending_message = std::move(*message);
  h.pending_slot = &reader->slot();
  h.pending_frame = number;
  return number;
}

// Result of handing the newest frame to the caller's buffer.
enum class Copy { None, Copied, TooSmall, Failed };

// Writes the newest uncollected frame into `buffer`. A frame whose message does
// not fit stays uncollected, its message kept for the next call. Failures are
// logged at warn and recorded; a buffer too small is logged at `too_small_level`
// (debug where the caller's result already says so and a retry is the plan).
Copy copy_latest(NimbarClientHandle& h, const char* function, uint8_t* buffer, size_t capacity, int32_t& length,
                 tamsio::log::Level too_small_level = tamsio::log::Level::Warn) {
  auto number = prepare_latest(h);
  if (!number) {
    TLOG_WARN(kClientCppLogTarget, "{}: serialize failed: {}", function, number.error().message());
    set_last_error(fmt::format("{}: serialize failed: {}", function, number.error().message()));
    return Copy::Failed;
  }
  if (!*number) return Copy::None;
  // The result is an int32_t: no message longer than its largest value is written.
  const size_t usable = std::min<size_t>(capacity, std::numeric_limits<int32_t>::max());
  const size_t needed = h.pending_message.size();
  if (needed > usable) {
    if (too_small_level == tamsio::log::Level::Warn) {
      TLOG_WARN(kClientCppLogTarget, "{}: serialize failed: {}", function, "Buffer too small");
    } else {
      TLOG_DEBUG(kClientCppLogTarget, "{}: serialize failed: {}", function, "Buffer too small");
    }
    set_last_error(fmt::format("{}: serialize failed: Buffer too small (the frame needs {} bytes, the buffer holds {})",
                               function, needed, capacity));
    return Copy::TooSmall;
  }
  std::memcpy(buffer, h.pending_message.data(), needed);
  h.client->reader()->commit(**number);
  h.pending_frame.reset();
  h.pending_message = {};
  length = static_cast<int32_t>(needed);
  return Copy::Copied;
}

}  // namespace

extern "C" {

NimbarClientHandle* nimbar_client_new(const NimbarConfigHandle* config) {
  return c_guard("nimbar_client_new", [&]() -> NimbarClientHandle* {
    if (!config) {
      fail_client("nimbar_client_new: null config");
      return nullptr;
    }
    auto client = NimbarClient::create(config->config);
    if (!client) {
      fail_client(fmt::format("nimbar_client_new: {}", client.error().message()));
      return nullptr;
    }
    return new NimbarClientHandle{std::move(*client), nullptr, std::nullopt, {}};
  });
}

bool nimbar_client_start(NimbarClientHandle* client) {
  return c_guard("nimbar_client_start", [&] {
    if (!client) {
      set_last_error("nimbar_client_start: null client");
      return false;
    }
    auto started = client->client->start();
    if (!started) {
      fail_client(fmt::format("nimbar_client_start: {}", started.error().message()));
      return false;
    }
    // A message kept from the previous run belongs to a slot that is gone.
    client->pending_slot = nullptr;
    client->pending_frame.reset();
    client->pending_message = {};
    return true;
  });
}

void nimbar_client_stop(NimbarClientHandle* client) {
  c_guard("nimbar_client_stop", [&] {
    if (client) client->client->stop();
  });
}

bool nimbar_client_is_running(const NimbarClientHandle* client) {
  return c_guard("nimbar_client_is_running", [&] { return client != nullptr && client->client->is_running(); });
}

int32_t nimbar_client_copy_latest_into(NimbarClientHandle* client, uint8_t* buffer, size_t capacity) {
  return c_guard("nimbar_client_copy_latest_into", [&]() -> int32_t {
    if (!client || !buffer) {
      set_last_error(fmt::format("nimbar_client_copy_latest_into: null {}", client ? "buffer" : "client"));
      return -1;
    }
    int32_t length = 0;
    switch (copy_latest(*client, "nimbar_client_copy_latest_into", buffer, capacity, length)) {
      case Copy::Copied: return length;
      case Copy::None: return 0;
      case Copy::TooSmall:
      case Copy::Failed: return -1;
    }
    return -1;
  });
}

int32_t nimbar_client_wait_latest_into(NimbarClientHandle* client, uint8_t* buffer, size_t capacity,
                                       int32_t timeout_ms) {
  return c_guard("nimbar_client_wait_latest_into", [&]() -> int32_t {
    if (!client || !buffer) {
      set_last_error(fmt::format("nimbar_client_wait_latest_into: null {}", client ? "buffer" : "client"));
      return -1;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout_ms >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!client->client->wait_for_frame(deadline)) return 0;
    int32_t length = 0;
    // Its result names a buffer too small, and the frame is kept for the retry:
    // that path is expected and logged at debug.
    switch (copy_latest(*client, "nimbar_client_wait_latest_into", buffer, capacity, length,
                        tamsio::log::Level::Debug)) {
      case Copy::Copied: return length;
      case Copy::None: return 0;
      case Copy::TooSmall: return NIMBAR_CLIENT_BUFFER_TOO_SMALL;
      case Copy::Failed: return -1;
    }
    return -1;
  });
}

int64_t nimbar_client_latest_frame_size(NimbarClientHandle* client) {
  return c_guard("nimbar_client_latest_frame_size", [&]() -> int64_t {
    if (!client) {
      set_last_error("nimbar_client_latest_frame_size: null client");
      return -1;
    }
    auto number = prepare_latest(*client);
    if (!number) {
      TLOG_WARN(kClientCppLogTarget, "nimbar_client_latest_frame_size: serialize failed: {}", number.error().message());
      set_last_error(fmt::format("nimbar_client_latest_frame_size: serialize failed: {}", number.error().message()));
      return -1;
    }
    if (!*number) return 0;
    return static_cast<int64_t>(client->pending_message.size());
  });
}

bool nimbar_client_stats(const NimbarClientHandle* client, NimbarClientStats* stats) {
  return c_guard("nimbar_client_stats", [&] {
    if (!client || !stats) {
      set_last_error(fmt::format("nimbar_client_stats: null {}", client ? "stats" : "client"));
      return false;
    }
    const ClientStats s = client->client->stats();
#define TAMSIO_COPY_STATS_FIELD(name, doc) stats->name = s.name;
    TAMSIO_CLIENT_STATS_FIELDS(TAMSIO_COPY_STATS_FIELD)
#undef TAMSIO_COPY_STATS_FIELD
    return true;
  });
}

void nimbar_client_free(NimbarClientHandle* client) {
  c_guard("nimbar_client_free", [&] { delete client; });
}

}  // extern "C"
