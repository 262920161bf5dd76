#include "udp_base/udp_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace tamsio::udp {

bool send_error_ignored(int os_error, bool multicast) { return os_error == ECONNREFUSED && !multicast; }

Result<UdpSender> UdpSender::open(const UdpSenderConfig& config) {
  if (const auto* unicast = std::get_if<UnicastSenderConfig>(&config)) {
    auto fd = bind_resolved(unicast->bind_addr);
    if (!fd) return std::move(fd).error();
    auto destination = parse_socket_address(unicast->destination);
    if (!destination) return std::move(destination).error();  // `fd` closes the socket
    return UdpSender(std::move(*fd), *destination, false);
  }

  const auto& multicast = std::get<MulticastSenderConfig>(config);
  auto group = parse_socket_address(multicast.group_addr);
  if (!group) return std::move(group).error();
  if (group->family() != AF_INET) return Error("Multicast requires IPv4 address");
  auto sock = open_datagram_socket(AF_INET);
  if (!sock) return std::move(sock).error();
  auto bind_addr = parse_socket_address(multicast.bind_addr);
  if (!bind_addr) return std::move(bind_addr).error();
  if (::bind(sock->get(), bind_addr->get(), bind_addr->length) != 0) return os_error(errno);
  const int ttl = static_cast<int>(multicast.ttl);
  if (::setsockopt(sock->get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return os_error(errno);
  return UdpSender(std::move(*sock), *group, true);
}

Result<size_t> UdpSender::send(std::span<const std::byte> data) const {
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), 0, destination_.get(), destination_.length);
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (send_error_ignored(err, multicast_)) return data.size();
    return os_error(err);
  }
}

Result<SocketAddress> UdpSender::local_address() const {
  SocketAddress out;
  out.length = sizeof out.storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) return os_error(errno);
  return out;
}

}  // namespace tamsio::udp
