// A raw data receiver started on a test's runtime, and the receiving end of
// the channel it hands its batches to.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/bounded_channel.hpp"
#include "common/runtime.hpp"
#include "nimbar_receiver/nimbar_receiver.hpp"

namespace tamsio::test {

struct StartedReceiver {
  std::unique_ptr<nimbar::NimbarReceiver> receiver;
  nimbar::BatchReceiver batches;
};

// Creates a receiver with `config`, gives it a channel of the configured
// capacity and starts it on `runtime`; throws (failing the test) when either
// step fails.
inline StartedReceiver start_receiver(rt::Runtime& runtime, const nimbar::ReceiverConfig& config,
                                      std::optional<udp::UdpSender> mirror = std::nullopt,
                                      std::shared_ptr<nimbar::SensorStatusSlot> status = nullptr, bool eval = false) {
  auto receiver = nimbar::NimbarReceiver::create(config, eval);
  if (!receiver) throw std::runtime_error("receiver not created: " + receiver.error().chain());
  auto [tx, rx] = rt::make_bounded_channel<nimbar::ReceiverBatch>(config.channel_capacity);
  auto started = (*receiver)->start(runtime, std::move(tx), std::move(mirror), std::move(status));
  if (!started) throw std::runtime_error("receiver not started: " + started.error().chain());
  return {std::move(*receiver), std::move(rx)};
}

// The next batch within `timeout`; nothing when none came or the channel closed.
inline std::optional<nimbar::ReceiverBatch> next_batch(rt::Runtime& runtime, nimbar::BatchReceiver& batches,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  auto batch = runtime.block_on(rt::with_timeout(batches.receive(), timeout));
  if (!batch || !*batch) return std::nullopt;
  return std::move(**batch);
}

}  // namespace tamsio::test
