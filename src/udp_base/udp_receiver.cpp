/*
 * Opens UDP receive sockets and reads datagrams from them. Unicast receivers bind through
 * bind_resolved; multicast receivers bind, request a larger kernel buffer, and join a group, for
 * one source only if one is configured. A receiver starts in blocking mode for recv_blocking.
 * convert_to_async moves it to a nonblocking duplicate descriptor; after that, recv and
 * try_recv_many read batches with recvmmsg and wait_readable suspends until data arrives. With a
 * source configured, each sender is checked: datagrams from others are dropped, counted through
 * foreign_ and logged once per address up to a limit. Kernel timestamps, once record_arrival_times
 * enables them, travel with each datagram and are turned into two clocks by arrival_time.
 */
#include "udp_base/udp_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::udp {

namespace {
// The size actually requested is the larger of this and what the socket already has.
constexpr int kRequestedRecvBuffer = 2 * 1024 * 1024;

Result<int> get_rcvbuf(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) return os_error(errno);
  return value;
}

// Sets SO_RCVBUF to `requested`. The kernel caps the request at
// net.core.rmem_max; a process allowed to (CAP_NET_ADMIN) still gets the full
// size, which rides out longer pauses of the receiving thread on a busy host.
// Others keep the capped size.
Result<void> set_rcvbuf(int fd, int requested) {
  // When the granted size is below the request, SO_RCVBUFFORCE is tried and its failure ignored,
  // so the result is success whenever the first setsockopt succeeds.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested) != 0) return os_error(errno);
  // Linux reports twice the size it granted.
  if (auto granted = get_rcvbuf(fd); granted && *granted / 2 < requested) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof requested);
  }
  return {};
}

// The configured source, parsed; none when not configured.
Result<std::optional<in_addr>> parse_source(const std::optional<std::string>& text) {
  // A missing source is success with an empty optional; only present but unparseable text is an
  // error, wrapped with that text.
  if (!text) return std::optional<in_addr>();
  auto source = parse_ipv4(*text);
  if (!source) return Error::wrap(fmt::format("invalid source_addr '{}'", *text), std::move(source).error());
  return std::optional<in_addr>(*source);
}

// The IPv4 address of a sender (an IPv4-mapped IPv6 one included); none for
// another family.
std::optional<in_addr> sender_ipv4(const sockaddr_storage& sender) {
  if (sender.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(sender).sin_addr;
  if (sender.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr a{};
      // The last four bytes of an IPv4-mapped address are the IPv4 address, so a sender seen
      // through an IPv6 socket can still match an IPv4 source.
      std::memcpy(&a, &a6.s6_addr[12], sizeof a);
      return a;
    }
  }
  return std::nullopt;
}

// Host only, without the port, for the drop warning.
std::string sender_text(const sockaddr_storage& sender) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sender.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sender).sin_addr, host, sizeof host);
  } else if (sender.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr, host, sizeof host);
  } else {
    return "an unknown sender";
  }
  return host;
}

}  // namespace

ArrivalTime arrival_time(const ReceivedDatagram& datagram, std::chrono::system_clock::time_point now,
                         std::chrono::steady_clock::time_point now_monotonic) {
  // A zero arrival_ns means the kernel gave no timestamp, so the current times are used as they
  // are.
  if (datagram.arrival_ns == 0) return {now, now_monotonic};
  const std::chrono::system_clock::time_point calendar(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(datagram.arrival_ns)));
  // The monotonic time is moved back by the same amount the kernel stamp lies before `now`, so
  // both name one moment: a stamp 3 ms old gives now_monotonic minus 3 ms. A stamp at or after
  // `now` leaves the monotonic time unchanged.
  if (calendar < now) now_monotonic -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - calendar);
  return {calendar, now_monotonic};
}

// Closing first makes this receiver leave its own group and close its own sockets. The other's
// async_ and membership_ are reset explicitly so that its later close() touches neither the
// descriptor nor the membership now owned here.
UdpReceiver& UdpReceiver::operator=(UdpReceiver&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    async_ = std::move(other.async_);
    other.async_.reset();
    membership_ = other.membership_;
    other.membership_.reset();
    source_ = other.source_;
    foreign_ = other.foreign_;
    named_senders_ = std::move(other.named_senders_);
  }
  return *this;
}

Result<UdpReceiver> UdpReceiver::open(const UdpReceiverConfig& config) {
  if (const auto* unicast = std::get_if<UnicastReceiverConfig>(&config)) return open_unicast(*unicast);
  return open_multicast(std::get<MulticastReceiverConfig>(config));
}

Result<UdpReceiver> UdpReceiver::open_unicast(const UnicastReceiverConfig& config) {
  TLOG_INFO(kUdpReceiverLogTarget, "Starting unicast receiver");
  TLOG_INFO(kUdpReceiverLogTarget, "Binding to {}", config.bind_addr);
  // The source text is checked before any socket exists, so a bad value fails without opening
  // anything.
  auto source = parse_source(config.source_addr);
  if (!source) return std::move(source).error();
  auto fd = bind_resolved(config.bind_addr);
  if (!fd) return std::move(fd).error();
  // A unicast receiver joins no group, but a configured source still filters its datagrams.
  return UdpReceiver(std::move(*fd), std::nullopt, *source);
}

Result<UdpReceiver> UdpReceiver::open_multicast(const MulticastReceiverConfig& config) {
  // All four texts are parsed before the socket is opened, so a bad configuration opens nothing.
  auto group = parse_ipv4(config.group_addr);
  if (!group) return std::move(group).error();
  auto interface = parse_ipv4(config.interface_addr);
  if (!interface) return std::move(interface).error();
  auto bind_addr = parse_socket_address(config.bind_addr);
  if (!bind_addr) return std::move(bind_addr).error();
  auto source = parse_source(config.source_addr);
  if (!source) return std::move(source).error();

  // From here on the socket closes itself on every early return.
  auto sock = open_datagram_socket(AF_INET);
  if (!sock) return std::move(sock).error();
  const int fd = sock->get();

  const int reuse = 1;
  // SO_REUSEADDR lets other sockets on this host bind the same address and port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return os_error(errno);

  auto before = get_rcvbuf(fd);
  if (!before) return std::move(before).error();
  // The request never shrinks the buffer below its current size.
  const int requested = std::max(*before, kRequestedRecvBuffer);
  if (auto set = set_rcvbuf(fd, requested); !set) return std::move(set).error();
  // The size is read back only when Info logging is enabled; if that read fails, the open fails.
  if (log::enabled(log::Level::Info, kUdpReceiverLogTarget)) {
    auto after = get_rcvbuf(fd);
    if (!after) return std::move(after).error();
    TLOG_INFO(kUdpReceiverLogTarget,
              "Kernel receive buffer size increased from {} -> {} (requested: 2 x {} but kernel may cap requests)",
              *before, *after, requested);
  }

  // The socket is bound before the group is joined.
  if (::bind(fd, bind_addr->get(), bind_addr->length) != 0) return os_error(errno);

  // With a source, the join admits only that sender's group traffic; otherwise any sender's group
  // traffic is admitted.
  if (*source) {
    // The kernel passes on only the source's datagrams to the group; others
    // (sent to the port directly) are dropped by the receiver.
    ip_mreq_source mreq{};
    mreq.imr_multiaddr = *group;
    mreq.imr_interface = *interface;
    mreq.imr_sourceaddr = **source;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mreq, sizeof mreq) != 0) return os_error(errno);
  } else {
    ip_mreq mreq{};
    mreq.imr_multiaddr = *group;
    mreq.imr_interface = *interface;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return os_error(errno);
  }

  // The join's group, interface and source are kept so that close() can drop exactly this
  // membership.
  return UdpReceiver(std::move(*sock), MulticastMembership{*group, *interface, *source}, *source);
}

int UdpReceiver::native_handle() const {
  // After conversion the original descriptor is reset, so the duplicate is the live one.
  return async_ ? async_->fd.get() : fd_.get();
}

Result<SocketAddress> UdpReceiver::local_address() const {
  SocketAddress out;
  // The length goes in as the buffer size and comes back as the address length.
  out.length = sizeof out.storage;
  if (::getsockname(native_handle(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return os_error(errno);
  }
  return out;
}

Result<void> UdpReceiver::convert_to_async(const rt::Executor& executor) {
  // A second call does nothing.
  if (async_) return {};
  // File status flags belong to the shared open file description, so O_NONBLOCK set on the
  // duplicate also applies to fd_, which is closed right after.
  OwnedFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return os_error(errno);
  const int flags = ::fcntl(dup.get(), F_GETFL);
  // On failure `dup` closes itself and the receiver stays in blocking mode.
  if (flags < 0 || ::fcntl(dup.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);

  async_.emplace(AsyncSocket{std::move(dup), executor});
  fd_.reset();
  TLOG_INFO(kUdpReceiverLogTarget, "Converted receiver to async mode");
  return {};
}

rt::Task<Result<ReceivedDatagram>> UdpReceiver::recv(std::span<std::byte> buffer) {
  if (!async_) co_return Error("Socket is in sync mode. Call convert_to_async first");
  ReceivedDatagram one;
  // A read that yields nothing, because nothing was queued or every datagram came from a foreign
  // sender, waits for readability and tries again.
  for (;;) {
    auto taken = try_recv_many(buffer, buffer.size(), std::span(&one, 1));
    if (!taken) co_return std::move(taken).error();
    if (*taken == 1) co_return one;
    auto readable = co_await wait_readable();
    if (!readable) co_return std::move(readable).error();
  }
}

Result<size_t> UdpReceiver::try_recv_many(std::span<std::byte> storage, size_t slot_size,
                                          std::span<ReceivedDatagram> out) {
  if (!async_) return Error("Socket is in sync mode. Call convert_to_async first");
  // The number of slots is the smallest of the out entries, the per-call cap and the whole slots
  // in storage: 9000 bytes of 1500-byte slots give at most 6.
  const size_t slots = std::min({out.size(), kMaxDatagramsPerCall, slot_size == 0 ? 0 : storage.size() / slot_size});
  if (slots == 0) return size_t{0};

  // Room for one SCM_TIMESTAMPNS control message per datagram.
  constexpr size_t kControlSize = CMSG_SPACE(sizeof(timespec));
  // The arrays are sized for the cap, and only the first `slots` entries are filled and passed to
  // the kernel.
  alignas(cmsghdr) std::byte control[kMaxDatagramsPerCall][kControlSize];
  iovec iov[kMaxDatagramsPerCall];
  mmsghdr messages[kMaxDatagramsPerCall];
  sockaddr_storage senders[kMaxDatagramsPerCall];
  for (size_t i = 0; i < slots; ++i) {
    iov[i] = {storage.data() + i * slot_size, slot_size};
    messages[i] = {};
    // Sender addresses are asked for only when a source filter needs them.
    if (source_) {
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = kControlSize;
  }
  const int fd = native_handle();
  int n;
  do {
    // MSG_DONTWAIT makes the call return at once; an interrupted call is retried.
    n = ::recvmmsg(fd, messages, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // An empty queue is a count of zero, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return os_error(errno);
  }
  // Datagrams kept move down over dropped ones: datagram i goes to place `kept`.
  size_t kept = 0;
  for (int i = 0; i < n; ++i) {
    const msghdr& h = messages[i].msg_hdr;
    // A foreign datagram's slot is freed for the next kept one.
    if (source_ && !from_source(senders[i])) continue;
    const size_t place = kept++;
    ReceivedDatagram& d = out[place];
    // The length is clamped to the slot; whether the datagram was cut short is taken from
    // MSG_TRUNC.
    d.length = std::min<size_t>(messages[i].msg_len, slot_size);
    if (place != static_cast<size_t>(i)) {
      // With datagram 1 of 0..2 dropped, datagram 2 moves into slot 1, so the kept datagrams
      // occupy slots 0..kept-1.
      std::memmove(storage.data() + place * slot_size, storage.data() + static_cast<size_t>(i) * slot_size, d.length);
    }
    d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    // Zero marks "no timestamp" and stays so unless SO_TIMESTAMPNS was enabled.
    d.arrival_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // SCM_TIMESTAMPNS carries realtime-clock time, stored as nanoseconds since the epoch for
        // arrival_time.
        d.arrival_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
  }
  // Only out[0, kept) are filled.
  return kept;
}

bool UdpReceiver::from_source(const sockaddr_storage& sender) {
  const std::optional<in_addr> address = sender_ipv4(sender);
  // Addresses are compared as network-order s_addr values.
  if (address && address->s_addr == source_->s_addr) return true;
  foreign_->fetch_add(1, std::memory_order_relaxed);
  // Senders of another family all share one key here.
  const in_addr key = address.value_or(in_addr{});
  const bool named = std::any_of(named_senders_.begin(), named_senders_.end(),
                                 [&](const in_addr& a) { return a.s_addr == key.s_addr; });
  // The list is capped by kMaxNamedForeignSenders, so each address is warned about once and later
  // new senders are only counted.
  if (!named && named_senders_.size() < kMaxNamedForeignSenders) {
    named_senders_.push_back(key);
    char source[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*source_, source, sizeof source);
    TLOG_WARN(kUdpReceiverLogTarget, "Dropping datagrams from {}: not the sensor's source {}", sender_text(sender),
              source);
  }
  return false;
}

rt::Task<Result<void>> UdpReceiver::wait_readable() {
  if (!async_) co_return Error("Socket is in sync mode. Call convert_to_async first");
  // Suspends until the runtime reports the descriptor readable.
  const std::error_code ec = co_await rt::wait_readable(async_->fd.get());
  if (ec) co_return Error(ec.message());
  co_return Result<void>{};
}

Result<void> UdpReceiver::record_arrival_times() {
  const int on = 1;
  // Works in either mode through native_handle; try_recv_many reads the resulting control
  // messages.
  if (::setsockopt(native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return os_error(errno);
  return {};
}

Result<int> UdpReceiver::grow_kernel_buffer(int bytes) {
  const int fd = native_handle();
  auto before = get_rcvbuf(fd);
  if (!before) return std::move(before).error();
  // Linux reports twice the granted size, so half is compared with the request: a reported 425984
  // means 212992 granted, so asking for 2 MiB sets the buffer while asking for 100000 does not.
  if (*before / 2 < bytes) {
    if (auto set = set_rcvbuf(fd, bytes); !set) return std::move(set).error();
  }
  auto after = get_rcvbuf(fd);
  if (after) {
    TLOG_INFO(kUdpReceiverLogTarget, "Kernel receive buffer size grown from {} -> {} (requested: 2 x {})", *before, *after, bytes);
  }
  // Returns the size as the kernel reports it, doubled, and never shrinks the buffer.
  return after;
}

Result<size_t> UdpReceiver::recv_blocking(std::span<std::byte> buffer) {
  if (async_) return Error("Socket is in async mode");
  for (;;) {
    sockaddr_storage sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                 &sender_length);
    if (n >= 0) {
      // A foreign datagram is discarded and the next recvfrom blocks again.
      if (source_ && !from_source(sender)) continue;
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return os_error(errno);
  }
}

void UdpReceiver::close() {
  // Nothing open means nothing to do, so a second close or a moved-from receiver returns here.
  if (!fd_.valid() && !async_) return;
  const int fd = native_handle();
  // The membership is dropped with the same parameters as the join; errors are ignored because the
  // socket is closing anyway.
  if (membership_ && membership_->source) {
    ip_mreq_source mreq{};
    mreq.imr_multiaddr = membership_->group;
    mreq.imr_interface = membership_->interface;
    mreq.imr_sourceaddr = *membership_->source;
    (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, &mreq, sizeof mreq);
  } else if (membership_) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = membership_->group;
    mreq.imr_interface = membership_->interface;
    (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
  }
  async_.reset();
  fd_.reset();
}

}  // namespace tamsio::udp
