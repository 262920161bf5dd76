// A small blocking UDP sender for the simulator: one IPv4 socket bound to a
// local address (127.0.0.1 unless told otherwise), sending to a multicast
// group or a unicast address, several datagrams per system call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tamsio::nimbar_sim {

class LoopbackSender {
 public:
  // Binds to bind_ip (any port) and sends to dest_ip:port. For a multicast
  // destination the outgoing interface is bind_ip, the TTL `ttl` and loopback
  // delivery on.
  static Result<LoopbackSender> open(const std::string& bind_ip, const std::string& dest_ip, uint16_t port,
                                     int ttl) {
    in_addr bind_addr{}, dest_addr{};
    if (inet_pton(AF_INET, bind_ip.c_str(), &bind_addr) != 1) {
      return Error(fmt::format("Invalid bind address \"{}\"", bind_ip));
    }
    if (inet_pton(AF_INET, dest_ip.c_str(), &dest_addr) != 1) {
      return Error(fmt::format("Invalid destination address \"{}\"", dest_ip));
    }
    LoopbackSender s;
    s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd_ < 0) return s.os_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = bind_addr;
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return s.os_error("bind");
    if (IN_MULTICAST(ntohl(dest_addr.s_addr))) {
      const unsigned char t = static_cast<unsigned char>(ttl), loop = 1;
      if (::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0) return s.os_error("IP_MULTICAST_TTL");
      if (::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        return s.os_error("IP_MULTICAST_LOOP");
      }
      if (::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_IF, &bind_addr, sizeof bind_addr) != 0) {
        return s.os_error("IP_MULTICAST_IF");
      }
    }
    s.dest_.sin_family = AF_INET;
    s.dest_.sin_addr = dest_addr;
    s.dest_.sin_port = htons(port);
    return s;
  }

  LoopbackSender(LoopbackSender&& o) noexcept : fd_(o.fd_), dest_(o.dest_) { o.fd_ = -1; }
  LoopbackSender& operator=(LoopbackSender&& o) noexcept {
    std::swap(fd_, o.fd_);
    dest_ = o.dest_;
    return *this;
  }
  ~LoopbackSender() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends every buffer, in order, as one datagram each.
  Result<void> send(std::span<const std::span<const uint8_t>> datagrams) {
    size_t done = 0;
    while (done < datagrams.size()) {
      const size_t n = std::min<size_t>(datagrams.size() - done, kBatch);
      for (size_t i = 0; i < n; ++i) {
        iov_[i].iov_base = const_cast<uint8_t*>(datagrams[done + i].data());
        iov_[i].iov_len = datagrams[done + i].size();
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_name = &dest_;
        msgs_[i].msg_hdr.msg_namelen = sizeof dest_;
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(fd_, msgs_, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        return Error(fmt::format("Sending failed: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(sent);
    }
    return {};
  }

 private:
  LoopbackSender() = default;
  Error os_error(const char* what) const { return Error(fmt::format("{} failed: {}", what, std::strerror(errno))); }

  static constexpr size_t kBatch = 64;
  int fd_ = -1;
  sockaddr_in dest_{};
  mmsghdr msgs_[kBatch];
  iovec iov_[kBatch];
};

}  // namespace tamsio::nimbar_sim
