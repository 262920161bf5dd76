/*
 * Turns address texts into socket addresses and bound sockets. parse_socket_address reads the
 * literal "a.b.c.d:port" and "[v6%scope]:port" forms with local digit parsers and inet_pton.
 * resolve tries that literal parse first; failing it, it splits the text at the last colon and
 * asks getaddrinfo for datagram addresses. bind_resolved opens and binds a socket for each
 * resolved address in turn until one binds. Every text is checked for a NUL byte before it reaches
 * an OS parser, and OwnedFd closes the descriptor it holds when it is replaced or destroyed.
 */
#include "udp_base/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace tamsio::udp {

namespace {

// A port: one to five decimal digits, at most 65535.
bool parse_port(std::string_view text, uint16_t& port) {
  // At most five characters keep the value within 99999, so the uint32_t cannot overflow before
  // the range check; "65536" passes this test and is refused below, and "00080" gives 80.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// An IPv6 scope id: decimal digits whose value fits in 32 bits. Leading zeros
// are allowed; the value, not the length, is what is bounded.
bool parse_scope_id(std::string_view text, uint32_t& id) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit stops the value before the uint64_t could overflow, so a long run
    // of digits is refused as soon as its value passes the 32-bit limit, while "0000002" still
    // gives 2.
    if (v > UINT32_MAX) return false;
  }
  id = static_cast<uint32_t>(v);
  return true;
}

// The OS parsers read C strings: a NUL inside the text would cut it short, so
// it is refused before anything reaches them.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool parse_ipv4_text(std::string_view text, in_addr& out) {
  if (text.empty() || text.size() > 15 || has_nul(text)) return false;
  const std::string s(text);
  return inet_pton(AF_INET, s.c_str(), &out) == 1;
}

}  // namespace

std::string SocketAddress::to_string() const {
  // The buffer fits the text of either family, and any family other than AF_INET is printed as
  // IPv6.
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error invalid("invalid socket address syntax");
  if (has_nul(text)) return invalid;
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The closing bracket must be followed by ':' and at least one more character, so "[::1]"
    // alone and "[::1]5" are both invalid.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid;
    std::string_view host = text.substr(1, close - 1);
    uint16_t port = 0;
    if (!parse_port(text.substr(close + 2), port)) return invalid;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // Everything after '%' is the scope id: "[fe80::1%2]:5" gives scope id 2 and host "fe80::1".
    // An interface name in place of the number is refused.
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      if (!parse_scope_id(host.substr(pct + 1), a.sin6_scope_id)) return invalid;
      host = host.substr(0, pct);
    }
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a.sin6_addr) != 1) return invalid;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  // Unbracketed text splits at its last colon, so "::1:5" becomes host "::1" and port "5" and then
  // fails the IPv4 parse.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  in_addr ip{};
  uint16_t port = 0;
  if (!parse_ipv4_text(text.substr(0, colon), ip) || !parse_port(text.substr(colon + 1), port)) return invalid;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = ip;
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

Result<in_addr> parse_ipv4(std::string_view text) {
  in_addr ip{};
  if (!parse_ipv4_text(text, ip)) return Error("invalid IPv4 address syntax");
  return ip;
}

Result<std::vector<SocketAddress>> resolve(std::string_view text) {
  // The resolver reads a C string, so a NUL would cut the host name short.
  if (has_nul(text)) return Error("invalid socket address syntax");
  // A literal skips the resolver entirely; if the literal parse fails, its error is dropped and
  // the text is tried as host:port.
  if (auto literal = parse_socket_address(text)) return std::vector<SocketAddress>{*literal};
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  uint16_t port = 0;
  if (!parse_port(text.substr(colon + 1), port)) return Error("invalid port value");
  std::string host(text.substr(0, colon));
  // A bracketed host that was not a valid literal loses its brackets before the lookup.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // Passing the port as the service makes getaddrinfo fill it into every returned address.
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return os_error(errno);
    return Error(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 and IPv6 entries that fit in sockaddr_storage are kept, so a lookup yielding none
    // of them returns an empty vector with no error.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

Error os_error(int err) { return Error(std::system_category().message(err)); }

void OwnedFd::reset(int fd) {
  // The old descriptor is closed before the new one is taken; reset() with its default leaves the
  // object empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<OwnedFd> open_datagram_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return OwnedFd(fd);
}

Result<OwnedFd> bind_resolved(std::string_view text) {
  auto addresses = resolve(text);
  if (!addresses) return std::move(addresses).error();
  std::optional<Error> last;
  // Each address gets its own socket because the families may differ; a socket whose bind fails is
  // closed when `sock` leaves scope.
  for (const auto& addr : *addresses) {
    auto sock = open_datagram_socket(addr.family());
    if (!sock) {
      last = std::move(sock).error();
      continue;
    }
    if (::bind(sock->get(), addr.get(), addr.length) == 0) return std::move(*sock);
    last = os_error(errno);
  }
  // Only the error of the last attempt is reported; an empty address list reaches the generic
  // message.
  if (last) return std::move(*last);
  return Error("could not resolve to any addresses");
}

}  // namespace tamsio::udp
