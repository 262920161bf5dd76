// Address texts through parse_socket_address and parse_ipv4 (never the
// resolver: fuzzing must not reach the network). An address that parses came
// from text without NUL bytes, prints as text that parses back to the same
// address, and keeps an IPv6 scope id exactly as written.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "udp_base/socket_address.hpp"

namespace {

using namespace tamsio;

// The decimal digits of `scope` without leading zeros ("0" for zero).
std::string canonical_decimal(std::string_view scope) {
  const size_t first = scope.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(scope.substr(first));
}

void socket_address(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  if (auto ip = udp::parse_ipv4(text)) {
    FUZZ_CHECK(text.find('\0') == std::string_view::npos, "an IPv4 address parsed from text with a NUL byte");
    char printed[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*ip, printed, sizeof printed);
    auto again = udp::parse_ipv4(printed);
    FUZZ_CHECK(again && again->s_addr == ip->s_addr, "an IPv4 address does not parse back from its text");
  }

  auto parsed = udp::parse_socket_address(text);
  if (!parsed) return;
  FUZZ_CHECK(text.find('\0') == std::string_view::npos, "a socket address parsed from text with a NUL byte");
  const udp::SocketAddress& a = *parsed;
  FUZZ_CHECK(a.family() == AF_INET || a.family() == AF_INET6, "an address of another family");

  auto again = udp::parse_socket_address(a.to_string());
  FUZZ_CHECK(again.has_value(), "a socket address does not parse back from its text: " + a.to_string());
  if (a.family() == AF_INET) {
    FUZZ_CHECK(again->length == a.length && std::memcmp(&again->storage, &a.storage, a.length) == 0,
               "an IPv4 socket address parses back differently");
    return;
  }
  // The printed form leaves the scope id out.
  auto expected = *reinterpret_cast<const sockaddr_in6*>(&a.storage);
  const auto& back = *reinterpret_cast<const sockaddr_in6*>(&again->storage);
  const uint32_t scope_id = expected.sin6_scope_id;
  expected.sin6_scope_id = 0;
  FUZZ_CHECK(again->family() == AF_INET6 && std::memcmp(&back, &expected, sizeof expected) == 0,
             "an IPv6 socket address parses back differently");

  const size_t pct = text.find('%');
  const size_t close = text.find(']');
  if (pct != std::string_view::npos && pct < close) {
    FUZZ_CHECK(canonical_decimal(text.substr(pct + 1, close - pct - 1)) == std::to_string(scope_id),
               "scope id " + std::to_string(scope_id) + " is not the one written");
  } else {
    FUZZ_CHECK(scope_id == 0, "a scope id that was not written");
  }
}

}  // namespace

TAMSIO_FUZZ_TARGET(socket_address, socket_address)
