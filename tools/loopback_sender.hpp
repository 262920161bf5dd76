// A small blocking UDP sender for the simulator: one IPv4 socket bound to a
// local address (127.0.0.1 unless told otherwise), sending to a multicast
// group or a unicast address, several datagrams per system call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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
    // Room for bursts; the kernel caps it at net.core.wmem_max.
    const int sndbuf = 4 << 20;
    ::setsockopt(s.fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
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

  LoopbackSender(LoopbackSender&& o) noexcept : fd_(o.fd_), gso_(o.gso_), dest_(o.dest_) { o.fd_ = -1; }
  LoopbackSender& operator=(LoopbackSender&& o) noexcept {
    std::swap(fd_, o.fd_);
    gso_ = o.gso_;
    dest_ = o.dest_;
    return *this;
  }
  ~LoopbackSender() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends every buffer, in order, as one datagram each. Runs of equal-sized
  // datagrams go to the kernel as one segmented send (UDP GSO) where it is
  // supported, the rest one message each, up to 64 messages per system call.
  Result<void> send(std::span<const std::span<const uint8_t>> datagrams) {
    size_t done = 0;
    while (done < datagrams.size()) {
      // Gather up to kBatch messages; a message is a run of same-sized datagrams.
      size_t n = 0, next = done, used = 0;
      while (next < datagrams.size() && n < kBatch) {
        const size_t size = datagrams[next].size();
        size_t run = 1;
        if (gso_) {
          while (next + run < datagrams.size() && run < kMaxSegments && datagrams[next + run].size() == size &&
                 used + (run + 1) * size <= sizeof(scratch_)) {
            ++run;
          }
        }
        msgs_[n] = mmsghdr{};
        auto& h = msgs_[n].msg_hdr;
        h.msg_name = &dest_;
        h.msg_namelen = sizeof dest_;
        h.msg_iov = &iov_[n];
        h.msg_iovlen = 1;
        if (run == 1) {
          iov_[n] = {const_cast<uint8_t*>(datagrams[next].data()), size};
        } else {
          uint8_t* at = scratch_ + used;
          for (size_t k = 0; k < run; ++k) std::memcpy(at + k * size, datagrams[next + k].data(), size);
          iov_[n] = {at, run * size};
          used += run * size;
          h.msg_control = control_[n];
          h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = kUdpSegment;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t segment = static_cast<uint16_t>(size);
          std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        runs_[n] = run;
        next += run;
        ++n;
      }
      const int sent = ::sendmmsg(fd_, msgs_, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
        if (gso_ && (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP)) {
          gso_ = false;  // no segmented sends here; send one by one
          continue;
        }
        return Error(fmt::format("Sending failed: {}", std::strerror(errno)));
      }
      for (int i = 0; i < sent; ++i) done += runs_[i];
    }
    return {};
  }

 private:
  LoopbackSender() = default;
  Error os_error(const char* what) const { return Error(fmt::format("{} failed: {}", what, std::strerror(errno))); }

  static constexpr size_t kBatch = 64;
  static constexpr size_t kMaxSegments = 64;
  static constexpr int kUdpSegment = 103;  // UDP_SEGMENT
  int fd_ = -1;
  bool gso_ = true;
  sockaddr_in dest_{};
  mmsghdr msgs_[kBatch];
  iovec iov_[kBatch];
  size_t runs_[kBatch];
  alignas(cmsghdr) unsigned char control_[kBatch][CMSG_SPACE(sizeof(uint16_t))];
  uint8_t scratch_[64 * 1024];
};

}  // namespace tamsio::nimbar_sim
