/*
 * Checks the receiver section before a receiver is built, one rule at a time, and reports the
 * first rule that fails along with the offending value.
 */
#include "nimbar_receiver/receiver_config.hpp"

#include <fmt/format.h>

namespace tamsio::nimbar {

namespace {

// The largest datagram the sensor sends: a heartbeat with its embedded peaks.
constexpr uint64_t kLargestSensorDatagram = 277;

}  // namespace

Result<void> validate_receiver_config(const ReceiverConfig& config) {
  if (config.batch_size < 2) {
    return Error(fmt::format(
        "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
        config.batch_size));
  }
  if (config.recv_buffer_size < kLargestSensorDatagram) {
    return Error(fmt::format("recv_buffer_size must be at least {} bytes, got {}",
                             kLargestSensorDatagram, config.recv_buffer_size));
  }
  // A recv_buffer_size of exactly 277 passes, while a batch_size of 1 fails before any later check
  // is looked at.
  if (config.channel_capacity == 0) {
    return Error(fmt::format(
        "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got {}",
        config.channel_capacity));
  }
  return {};
}

}  // namespace tamsio::nimbar
