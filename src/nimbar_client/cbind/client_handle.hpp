// What a C client handle points to: one NimbarClient (with its runtime and
// frame reader) owned by the caller from nimbar_client_new to nimbar_client_free,
// and the message of the newest frame when a call built it but could not hand
// it over (a buffer too small, a size query), kept for the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nimbar_client/nimbar_client.hpp"

struct NimbarClientHandle {
  std::unique_ptr<tamsio::nimbar::NimbarClient> client;
  // The slot and the frame's number in it (LatestFrameReader::peek), and the
  // frame's message.
  const tamsio::nimbar::LatestFrameSlot* pending_slot = nullptr;
  std::optional<uint64_t> pending_frame;
  std::vector<uint8_t> pending_message;
};
