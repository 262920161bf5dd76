#include "udp_base/udp_receiver.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::udp {

namespace {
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
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested) != 0) return os_error(errno);
  // Linux reports twice the size it granted.
  if (auto granted = get_rcvbuf(fd); granted && *granted / 2 < requested) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof requested);
  }
  return {};
}

}  // namespace

ArrivalTime arrival_time(const ReceivedDatagram& datagram, std::chrono::system_clock::time_point now,
                         std::chrono::steady_clock::time_point now_monotonic) {
  if (datagram.arrival_ns == 0) return {now, now_monotonic};
  const std::chrono::system_clock::time_point calendar(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(datagram.arrival_ns)));
  if (calendar < now) now_monotonic -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - calendar);
  return {calendar, now_monotonic};
}

UdpReceiver& UdpReceiver::operator=(UdpReceiver&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    async_ = std::move(other.async_);
    other.async_.reset();
    membership_ = other.membership_;
    other.membership_.reset();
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
  auto fd = bind_resolved(config.bind_addr);
  if (!fd) return std::move(fd).error();
  return UdpReceiver(std::move(*fd), std::nullopt);
}

Result<UdpReceiver> UdpReceiver::open_multicast(const MulticastReceiverConfig& config) {
  auto group = parse_ipv4(config.group_addr);
  if (!group) return std::move(group).error();
  auto interface = parse_ipv4(config.interface_addr);
  if (!interface) return std::move(interface).error();
  auto bind_addr = parse_socket_address(config.bind_addr);
  if (!bind_addr) return std::move(bind_addr).error();

  // From here on the socket closes itself on every early return.
  auto sock = open_datagram_socket(AF_INET);
  if (!sock) return std::move(sock).error();
  const int fd = sock->get();

  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return os_error(errno);

  auto before = get_rcvbuf(fd);
  if (!before) return std::move(before).error();
  const int requested = std::max(*before, kRequestedRecvBuffer);
  if (auto set = set_rcvbuf(fd, requested); !set) return std::move(set).error();
  if (log::enabled(log::Level::Info, kUdpReceiverLogTarget)) {
    auto after = get_rcvbuf(fd);
    if (!after) return std::move(after).error();
    TLOG_INFO(kUdpReceiverLogTarget,
              "Kernel receive buffer size increased from {} -> {} (requested: 2 x {} but kernel may cap requests)",
              *before, *after, requested);
  }

  if (::bind(fd, bind_addr->get(), bind_addr->length) != 0) return os_error(errno);

  ip_mreq mreq{};
  mreq.imr_multiaddr = *group;
  mreq.imr_interface = *interface;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return os_error(errno);

  return UdpReceiver(std::move(*sock), MulticastMembership{*group, *interface});
}

int UdpReceiver::native_handle() const {
  return async_ ? async_->fd.get() : fd_.get();
}

Result<SocketAddress> UdpReceiver::local_address() const {
  SocketAddress out;
  out.length = sizeof out.storage;
  if (::getsockname(native_handle(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return os_error(errno);
  }
  return out;
}

Result<void> UdpReceiver::convert_to_async(const rt::Executor& executor) {
  if (async_) return {};
  OwnedFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return os_error(errno);
  const int flags = ::fcntl(dup.get(), F_GETFL);
  if (flags < 0 || ::fcntl(dup.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);

  async_.emplace(AsyncSocket{std::move(dup), executor});
  fd_.reset();
  TLOG_INFO(kUdpReceiverLogTarget, "Converted receiver to async mode");
  return {};
}

rt::Task<Result<ReceivedDatagram>> UdpReceiver::recv(std::span<std::byte> buffer) {
  if (!async_) co_return Error("Socket is in sync mode. Call convert_to_async first");
  ReceivedDatagram one;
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
  const size_t slots = std::min({out.size(), kMaxDatagramsPerCall, slot_size == 0 ? 0 : storage.size() / slot_size});
  if (slots == 0) return size_t{0};

  // Room for one SCM_TIMESTAMPNS control message per datagram.
  constexpr size_t kControlSize = CMSG_SPACE(sizeof(timespec));
  alignas(cmsghdr) std::byte control[kMaxDatagramsPerCall][kControlSize];
  iovec iov[kMaxDatagramsPerCall];
  mmsghdr messages[kMaxDatagramsPerCall];
  for (size_t i = 0; i < slots; ++i) {
    iov[i] = {storage.data() + i * slot_size, slot_size};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = kControlSize;
  }
  const int fd = native_handle();
  int n;
  do {
    n = ::recvmmsg(fd, messages, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return os_error(errno);
  }
  for (int i = 0; i < n; ++i) {
    const msghdr& h = messages[i].msg_hdr;
    ReceivedDatagram& d = out[static_cast<size_t>(i)];
    d.length = std::min<size_t>(messages[i].msg_len, slot_size);
    d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    d.arrival_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.arrival_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
  }
  return static_cast<size_t>(n);
}

rt::Task<Result<void>> UdpReceiver::wait_readable() {
  if (!async_) co_return Error("Socket is in sync mode. Call convert_to_async first");
  const std::error_code ec = co_await rt::wait_readable(async_->fd.get());
  if (ec) co_return Error(ec.message());
  co_return Result<void>{};
}

Result<void> UdpReceiver::record_arrival_times() {
  const int on = 1;
  if (::setsockopt(native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return os_error(errno);
  return {};
}

Result<int> UdpReceiver::grow_kernel_buffer(int bytes) {
  const int fd = native_handle();
  auto before = get_rcvbuf(fd);
  if (!before) return std::move(before).error();
  if (*before / 2 < bytes) {
    if (auto set = set_rcvbuf(fd, bytes); !set) return std::move(set).error();
  }
  auto after = get_rcvbuf(fd);
  if (after) {
    TLOG_DEBUG(kUdpReceiverLogTarget, "Kernel receive buffer size grown from {} -> {} (requested: 2 x {})", *before, *after, bytes);
  }
  return after;
}

Result<size_t> UdpReceiver::recv_blocking(std::span<std::byte> buffer) {
  if (async_) return Error("Socket is in async mode");
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

void UdpReceiver::close() {
  if (!fd_.valid() && !async_) return;
  const int fd = native_handle();
  if (membership_) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = membership_->group;
    mreq.imr_interface = membership_->interface;
    (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
  }
  async_.reset();
  fd_.reset();
}

}  // namespace tamsio::udp
