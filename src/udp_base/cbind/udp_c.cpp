// The C face of the UDP endpoints: thin conversions around UdpReceiver and
// UdpSender, which stay synchronous here. Failures become NULL, false or a
// failed ReceiveResult; nothing is logged about them, and the reason is
// recorded for tamsio_last_error.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "tamsio_api.h"
#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

namespace {

using tamsio::udp::UdpReceiver;
using tamsio::udp::UdpSender;

// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;

// Where a zero-length datagram's `data` points: not NULL, never read, never freed.
uint8_t g_empty_datagram = 0;

using tamsio::cbind::set_last_error;
using tamsio::cbind::text_argument;

// A handle is the C++ object's own address, cast back and forth. It stays valid exactly as long as
// the object created with `new` in open_receiver or open_sender.
TamsioUdpReceiver* to_handle(UdpReceiver* r) { return reinterpret_cast<TamsioUdpReceiver*>(r); }
UdpReceiver* from_handle(TamsioUdpReceiver* r) { return reinterpret_cast<UdpReceiver*>(r); }
TamsioUdpSender* to_handle(UdpSender* s) { return reinterpret_cast<TamsioUdpSender*>(s); }
UdpSender* from_handle(TamsioUdpSender* s) { return reinterpret_cast<UdpSender*>(s); }

// On failure this records "{function}: {error chain}" and returns NULL. On success the receiver is
// moved onto the heap and belongs to the caller until free_receiver.
TamsioUdpReceiver* open_receiver(const char* function, const tamsio::udp::UdpReceiverConfig& config) {
  auto receiver = UdpReceiver::open(config);
  if (!receiver) {
    set_last_error(fmt::format("{}: {}", function, receiver.error().chain()));
    return nullptr;
  }
  return to_handle(new UdpReceiver(std::move(*receiver)));
}

TamsioUdpSender* open_sender(const char* function, const tamsio::udp::UdpSenderConfig& config) {
  auto sender = UdpSender::open(config);
  if (!sender) {
    set_last_error(fmt::format("{}: {}", function, sender.error().chain()));
    return nullptr;
  }
  return to_handle(new UdpSender(std::move(*sender)));
}

}  // namespace

// Each text argument is checked in turn, and the first one rejected returns NULL before any socket
// is opened.
extern "C" TamsioUdpReceiver* new_multicast_receiver_c(const char* bind_addr, const char* group_addr,
                                                       const char* interface_addr) {
  return tamsio::c_guard("new_multicast_receiver_c", [&]() -> TamsioUdpReceiver* {
    constexpr const char* f = "new_multicast_receiver_c";
    auto bind = text_argument(f, "bind_addr", bind_addr);
    if (!bind) return nullptr;
    auto group = text_argument(f, "group_addr", group_addr);
    if (!group) return nullptr;
    auto interface = text_argument(f, "interface_addr", interface_addr);
    if (!interface) return nullptr;
    return open_receiver(f, tamsio::udp::MulticastReceiverConfig{*bind, *group, *interface, std::nullopt});
  });
}

extern "C" TamsioUdpReceiver* new_unicast_receiver_c(const char* bind_addr) {
  return tamsio::c_guard("new_unicast_receiver_c", [&]() -> TamsioUdpReceiver* {
    constexpr const char* f = "new_unicast_receiver_c";
    auto bind = text_argument(f, "bind_addr", bind_addr);
    if (!bind) return nullptr;
    return open_receiver(f, tamsio::udp::UnicastReceiverConfig{*bind, std::nullopt});
  });
}

// Only a receiver in Sync mode is accepted, because this call uses recv_blocking.
extern "C" ReceiveResult receive_c(TamsioUdpReceiver* receiver) {
  return tamsio::c_guard("receive_c", [&]() -> ReceiveResult {
    const ReceiveResult failure{nullptr, 0, false};
    UdpReceiver* r = from_handle(receiver);
    if (r == nullptr || r->mode() != tamsio::udp::SocketMode::Sync) {
      set_last_error(r == nullptr ? "receive_c: null receiver" : "receive_c: receiver is not blocking");
      return failure;
    }
    // The buffer holds the largest IPv4 UDP payload.
    std::byte buffer[kMaxDatagram];
    auto n = r->recv_blocking(buffer);
    if (!n) {
      set_last_error(fmt::format("receive_c: {}", n.error().chain()));
      return failure;
    }
    // A zero-length datagram still gets a non-null `data` with ok set, pointing at a static byte.
    // free_buffer ignores length 0, so that byte is never passed to std::free.
    if (*n == 0) return ReceiveResult{&g_empty_datagram, 0, true};
    // The caller owns this copy and releases it with free_buffer, which calls std::free.
    auto* data = static_cast<uint8_t*>(std::malloc(*n));
    TAMSIO_ASSERT(data != nullptr, "out of memory for a {}-byte datagram", *n);
    std::memcpy(data, buffer, *n);
    return ReceiveResult{data, *n, true};
  });
}

extern "C" void free_receiver(TamsioUdpReceiver* receiver) {
  // Deleting a null handle does nothing, by the language's rules.
  tamsio::c_guard("free_receiver", [&] { delete from_handle(receiver); });
}

extern "C" void free_buffer(uint8_t* data, size_t len) {
  tamsio::c_guard("free_buffer", [&] {
    // A NULL pointer or zero length is a no-op, which covers the static empty-datagram pointer.
    if (data == nullptr || len == 0) return;
    std::free(data);
  });
}

extern "C" TamsioUdpSender* new_multicast_sender_c(const char* bind_addr, const char* group_addr, uint32_t ttl) {
  return tamsio::c_guard("new_multicast_sender_c", [&]() -> TamsioUdpSender* {
    constexpr const char* f = "new_multicast_sender_c";
    auto bind = text_argument(f, "bind_addr", bind_addr);
    if (!bind) return nullptr;
    auto group = text_argument(f, "group_addr", group_addr);
    if (!group) return nullptr;
    // A ttl of 0 selects 5.
    return open_sender(f, tamsio::udp::MulticastSenderConfig{*bind, *group, ttl == 0 ? 5u : ttl});
  });
}

extern "C" TamsioUdpSender* new_unicast_sender_c(const char* bind_addr, const char* destination) {
  return tamsio::c_guard("new_unicast_sender_c", [&]() -> TamsioUdpSender* {
    constexpr const char* f = "new_unicast_sender_c";
    auto bind = text_argument(f, "bind_addr", bind_addr);
    if (!bind) return nullptr;
    auto dest = text_argument(f, "destination", destination);
    if (!dest) return nullptr;
    return open_sender(f, tamsio::udp::UnicastSenderConfig{*bind, *dest});
  });
}

// This takes the address of a handle rather than the handle itself, and reads the handle through
// it.
extern "C" bool send_c(TamsioUdpSender* const* sender, const uint8_t* data, size_t len) {
  return tamsio::c_guard("send_c", [&]() -> bool {
    UdpSender* s = from_handle(*sender);
    // NULL data is allowed only with length 0, meaning an empty datagram.
    if (s == nullptr || (data == nullptr && len > 0)) {
      set_last_error(s == nullptr ? "send_c: null sender" : "send_c: null data with a length above 0");
      return false;
    }
    static const std::byte empty{};
    // For an empty send with NULL data, the span points at a static byte instead; with length 0
    // nothing is read.
    const std::byte* bytes = data != nullptr ? reinterpret_cast<const std::byte*>(data) : &empty;
    auto sent = s->send(std::span<const std::byte>(bytes, len));
    if (!sent) {
      set_last_error(fmt::format("send_c: {}", sent.error().chain()));
      return false;
    }
    return true;
  });
}

extern "C" void free_sender(TamsioUdpSender* sender) {
  // The sender is released here, and its handle must not be used afterwards.
  tamsio::c_guard("free_sender", [&] { delete from_handle(sender); });
}
