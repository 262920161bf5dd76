// UdpSender: sends datagrams to one fixed unicast destination or to an IPv4
// multicast group, one at a time or many per system call. Always synchronous. A unicast sender treats "connection
// refused" (the echo of an earlier datagram's ICMP port-unreachable) as
// success; a multicast sender reports every failure.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.hpp"
#include "udp_base/socket_address.hpp"
#include "udp_base/udp_config.hpp"

namespace tamsio::udp {

// Whether a send that failed with OS error `os_error` counts as sent: only
// "connection refused", and only on a unicast sender. (Linux reports that
// error to connected sockets only, so there it is seen mainly elsewhere.)
bool send_error_ignored(int os_error, bool multicast);

class UdpSender {
 public:
  // Opens a sender. Nothing is left open on failure.
  static Result<UdpSender> open(const UdpSenderConfig& config);

  UdpSender(UdpSender&&) noexcept = default;
  UdpSender& operator=(UdpSender&&) noexcept = default;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Sends `data` as one datagram to the destination; gives the bytes sent.
  Result<size_t> send(std::span<const std::byte> data) const;

  // Sends each buffer of `datagrams`, in order, as one datagram to the
  // destination, many per system call; gives the number of datagrams. Runs of
  // equal-sized small datagrams go to the kernel as one segmented send (UDP
  // GSO) where the route supports it; the receiver still gets one datagram per
  // buffer. Failures are treated as send treats them: a unicast sender counts
  // "connection refused" as sent and goes on; any other failure is returned,
  // and the datagrams before the failing one (or its run) have then been sent.
  Result<size_t> send_batch(std::span<const std::span<const std::byte>> datagrams);

  const SocketAddress& destination() const { return destination_; }
  bool is_multicast() const { return multicast_; }
  Result<SocketAddress> local_address() const;

 private:
  UdpSender(OwnedFd fd, SocketAddress destination, bool multicast)
      : fd_(std::move(fd)), destination_(destination), multicast_(multicast) {}

  OwnedFd fd_;
  SocketAddress destination_;
  bool multicast_ = false;
  bool segmented_sends_ = true;  // off once the kernel refuses one
};

}  // namespace tamsio::udp
