// Where UDP endpoints bind, which group they join and where senders send.
// Plain values; the sensor client's configuration embeds MulticastReceiverConfig
// under the same field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tamsio::udp {

struct MulticastReceiverConfig {
  std::string bind_addr = "0.0.0.0:5678";  // literal address and port, IPv4 or [IPv6]
  std::string group_addr = "224.0.0.0";    // IPv4 group, dotted quad, no port
  std::string interface_addr = "0.0.0.0";  // local interface for the join; 0.0.0.0 = any
  // The sensor's IPv4 address, dotted quad: when present the group is joined
  // for this source only and datagrams from any other sender are dropped and
  // counted. None: any source.
  std::optional<std::string> source_addr;
  bool operator==(const MulticastReceiverConfig&) const = default;
};

struct UnicastReceiverConfig {
  std::string bind_addr;  // literal socket address or host:port, resolved
  // The sensor's IPv4 address: datagrams from any other sender are dropped
  // and counted. None: any source.
  std::optional<std::string> source_addr;
};

using UdpReceiverConfig = std::variant<UnicastReceiverConfig, MulticastReceiverConfig>;

struct UnicastSenderConfig {
  std::string bind_addr;    // resolved like the unicast receiver's
  std::string destination;  // literal socket address, IPv4 or [IPv6]
};

struct MulticastSenderConfig {
  std::string bind_addr;   // literal socket address
  std::string group_addr;  // literal IPv4 socket address with port, e.g. "224.0.0.1:5555"
  uint32_t ttl = 1;
};

using UdpSenderConfig = std::variant<UnicastSenderConfig, MulticastSenderConfig>;

}  // namespace tamsio::udp
