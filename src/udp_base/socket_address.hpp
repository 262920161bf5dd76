// Address texts of the UDP endpoints: literal socket addresses ("1.2.3.4:5",
// "[::1]:5"), bare IPv4 addresses ("239.255.0.1"), host names resolved with
// the platform resolver ("localhost:5"), and the few socket calls both
// endpoint types share.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamsio::udp {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string to_string() const;
};

// A literal socket address: "a.b.c.d:port" or "[v6]:port", where the IPv6
// address may carry a decimal scope id of at most 32 bits ("[fe80::1%2]:5").
// Anything else, a NUL byte included, is "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// A bare dotted-quad IPv4 address (no port); "invalid IPv4 address syntax"
// otherwise, a NUL byte included.
Result<in_addr> parse_ipv4(std::string_view text);

// A literal socket address as itself, or "host:port" through the resolver, in
// the resolver's order. A resolver failure is returned as the error; a text
// holding a NUL byte is "invalid socket address syntax".
Result<std::vector<SocketAddress>> resolve(std::string_view text);

// The OS error `err` (an errno value) as an Error.
Error os_error(int err);

// An open OS socket descriptor, closed when destroyed.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A new datagram socket of `family`.
Result<OwnedFd> open_datagram_socket(int family);

// Binds a new socket to each resolved address of `text` in turn and gives the
// first that binds; the last bind error when none does.
Result<OwnedFd> bind_resolved(std::string_view text);

}  // namespace tamsio::udp
