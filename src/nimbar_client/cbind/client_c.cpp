// The C face of NimbarClient: creation, start, stop, the running state, the
// newest frame as a Cap'n Proto message in the caller's buffer, release. NULL
// handles are accepted as the header states; failures are logged with the
// function's name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "common/c_guard.hpp"
#include "common/log.hpp"
#include "nimbar_client/cbind/client_handle.hpp"
#include "nimbar_client/cbind/config_handle.hpp"
#include "tamsio_api.h"
#include "tamsio_proto/frame_codec.hpp"

using tamsio::c_guard;
using tamsio::nimbar::NimbarClient;

namespace {

constexpr const char* kTarget = "nimbar_client::cbind::client_cpp";

}  // namespace

extern "C" {

NimbarClientHandle* nimbar_client_new(const NimbarConfigHandle* config) {
  return c_guard("nimbar_client_new", [&]() -> NimbarClientHandle* {
    if (!config) {
      TLOG_ERROR(kTarget, "nimbar_client_new: null config");
      return nullptr;
    }
    auto client = NimbarClient::create(config->config);
    if (!client) {
      TLOG_ERROR(kTarget, "nimbar_client_new: {}", client.error().message());
      return nullptr;
    }
    return new NimbarClientHandle{std::move(*client)};
  });
}

bool nimbar_client_start(NimbarClientHandle* client) {
  return c_guard("nimbar_client_start", [&] {
    if (!client) return false;
    auto started = client->client->start();
    if (!started) {
      TLOG_ERROR(kTarget, "nimbar_client_start: {}", started.error().message());
      return false;
    }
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
    if (!client || !buffer) return -1;
    if (!client->client->has_reader()) return 0;
    tamsio::TamsioFrame frame;
    if (!client->client->read_latest(frame)) return 0;
    // The result is an int32_t: no message longer than its largest value is written.
    const size_t usable = std::min<size_t>(capacity, std::numeric_limits<int32_t>::max());
    auto written = tamsio::serialize_into(frame, std::span<uint8_t>(buffer, usable));
    if (!written) {
      TLOG_WARN(kTarget, "nimbar_client_copy_latest_into: serialize failed: {}", written.error().message());
      return -1;
    }
    return static_cast<int32_t>(*written);
  });
}

void nimbar_client_free(NimbarClientHandle* client) {
  c_guard("nimbar_client_free", [&] { delete client; });
}

}  // extern "C"
