// The address texts of the UDP endpoints: every numeric field is bounded by its
// value, and a NUL byte never lets the OS parsers see a shorter text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "udp_base/socket_address.hpp"

using namespace std::string_literals;
using tamsio::udp::parse_ipv4;
using tamsio::udp::parse_socket_address;
using tamsio::udp::resolve;

namespace {

// Views the address storage as a sockaddr_in6 to read its scope id, so the result means something
// only for an AF_INET6 address; the loop checks the family before calling it.
uint32_t scope_of(const tamsio::udp::SocketAddress& a) {
  return reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_scope_id;
}

}  // namespace

TEST(SocketAddress, LiteralSocketAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // nullopt: "invalid socket address syntax"
    uint32_t scope = 0;
  };
  const Case cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:5000", "[::1]:5000"},
      {"[fe80::1%2]:5000", "[fe80::1]:5000", 2},
      {"[fe80::1%0002]:5000", "[fe80::1]:5000", 2},
      {"[fe80::1%4294967295]:5000", "[fe80::1]:5000", 4294967295u},
      {"[fe80::1%00000000000000000000000000007]:1", "[fe80::1]:1", 7},
      // scope ids: digits only, at most 32 bits, however they are written
      {"[::1%99999999999999999999]:5000", std::nullopt},
      {"[::1%4294967296]:5000", std::nullopt},
      {"[::1%4294967297]:5000", std::nullopt},
      {"[::1%" + std::string(10000, '9') + "]:5000", std::nullopt},
      {"[::1%]:5000", std::nullopt},
      {"[::1%eth0]:5000", std::nullopt},
      {"[::1%-1]:5000", std::nullopt},
      {"[::1%+1]:5000", std::nullopt},
      {"[::1%1%2]:5000", std::nullopt},
      // ports
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:99999999999999999999", std::nullopt},
      {"1.2.3.4:000005", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {"1.2.3.4:+1", std::nullopt},
      {"[::1]:70000", std::nullopt},
      {"[::1]", std::nullopt},
      // IPv4 octets
      {"256.1.1.1:5", std::nullopt},
      {"1.2.3.99999999999999999999:5", std::nullopt},
      {"01.2.3.4:5", std::nullopt},
      {"1.2.3:5", std::nullopt},
      {"1.2.3.4.5:5", std::nullopt},
      {"localhost:5", std::nullopt},
      // a NUL byte, wherever it stands
      {"1.2.3.4\0zz:5"s, std::nullopt},
      {"1.2.3.4\0:5"s, std::nullopt},
      {"1.2.3.4:5\0"s, std::nullopt},
      {"[::1\0zz]:5000"s, std::nullopt},
      {"[::1%2\0]:5000"s, std::nullopt},
      {"\0"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    if (!c.shown) {
      // gtest evaluates the streamed message only when the assertion fails, so to_string runs only
      // when parsing unexpectedly succeeded and a value exists.
      ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
      EXPECT_EQ(parsed.error().message(), "invalid socket address syntax");
      continue;
    }
    // As above, error() is read only when the assertion fails, that is, when the result holds an
    // error.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), *c.shown);
    // IPv4 results have no scope id, so their default scope of 0 is never compared.
    if (parsed->family() == AF_INET6) {
      EXPECT_EQ(scope_of(*parsed), c.scope);
    }
  }
}

TEST(SocketAddress, BareIpv4Addresses) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A valid case must format back through inet_ntop to exactly its own text, so only canonical
  // dotted quads can be listed as valid.
  const Case cases[] = {
      {"239.255.93.1", true},
      {"0.0.0.0", true},
      {"239.255.93.1\0zz"s, false},
      {"239.255.93.1\0"s, false},
      {"239.255.93.256", false},
      {"239.255.93.99999999999999999999", false},
      {"239.255.93.1:5678", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ipv4(c.text);
    if (c.valid) {
      ASSERT_TRUE(parsed.has_value());
      char shown[INET_ADDRSTRLEN] = {};
      // The parsed value is handed to inet_ntop as an AF_INET address. The zero-filled buffer of
      // INET_ADDRSTRLEN bytes fits any dotted quad.
      inet_ntop(AF_INET, &*parsed, shown, sizeof shown);
      EXPECT_EQ(std::string(shown), c.text);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "invalid IPv4 address syntax");
    }
  }
}

TEST(SocketAddress, ResolverNeverSeesATextCutAtANul) {
  // Checks first that the plain name resolves, so the failures below come from the NUL and not
  // from an unknown host.
  ASSERT_TRUE(resolve("localhost:5000").has_value());
  // Each text would resolve if it were cut at its NUL. The expected error is the syntax text, not
  // a lookup failure.
  for (const std::string& text : {"localhost\0zz:5000"s, "localhost:5000\0"s, "127.0.0.1\0:5000"s}) {
    auto resolved = resolve(text);
    ASSERT_FALSE(resolved.has_value()) << text;
    EXPECT_EQ(resolved.error().message(), "invalid socket address syntax");
  }
}
