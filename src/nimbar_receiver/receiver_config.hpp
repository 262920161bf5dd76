// The `receiver` configuration section: where the raw data receiver listens,
// how it batches the sensor's messages and how many batches wait for the
// pipeline. A plain value; the sensor client's configuration embeds it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "udp_base/udp_config.hpp"

namespace tamsio::nimbar {

struct ReceiverConfig {
  udp::MulticastReceiverConfig multicast;
  uint64_t batch_size = 32;         // messages per batch before it is handed on; at least 2
  uint64_t recv_buffer_size = 4096; // receive buffer bytes; at least 277
  // Batches the channel to the pipeline holds; at least 1. 1024 batches of 32
  // messages are about half a second of the sensor's stream (at most ~9 MB of
  // 278-byte messages), so a pipeline paused by a busy host loses nothing.
  uint64_t channel_capacity = 1024;
  bool use_msg_timestamp = false;   // keep the sensor's timestamps instead of the host's
  std::optional<uint16_t> peaks_per_frame;  // when present and not 0, flush at the last ramp
  bool operator==(const ReceiverConfig&) const = default;
};

// The first failing check of `config`: a batch that can hold a heartbeat and
// its embedded peaks (2), a receive buffer that holds the largest sensor
// datagram (277 bytes), a channel of at least one batch.
Result<void> validate_receiver_config(const ReceiverConfig& config);

}  // namespace tamsio::nimbar
