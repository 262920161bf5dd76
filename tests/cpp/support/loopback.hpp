// Multicast on loopback, as every network test uses it: a group joined on
// 127.0.0.1, and senders bound to 127.0.0.1 (an ephemeral port) with a TTL
// of 1, so that no datagram leaves the machine.
#pragma once

#include <stdexcept>
#include <string>

#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

namespace tamsio::test {

// Receiving from `group`:`port`, bound to the group's address and port.
inline udp::MulticastReceiverConfig loopback_group(const std::string& group, int port) {
  return {group + ":" + std::to_string(port), group, "127.0.0.1", std::nullopt};
}

// Sending to `group`:`port` from loopback.
inline udp::MulticastSenderConfig to_loopback_group(const std::string& group, int port) {
  return {"127.0.0.1:0", group + ":" + std::to_string(port), 1};
}

// An open sender to `group`:`port`; throws (failing the test) when the
// socket cannot be opened.
inline udp::UdpSender open_loopback_sender(const std::string& group, int port) {
  auto sender = udp::UdpSender::open(to_loopback_group(group, port));
  if (!sender) throw std::runtime_error("loopback sender to " + group + ":" + std::to_string(port) + ": " + sender.error().chain());
  return std::move(*sender);
}

}  // namespace tamsio::test
