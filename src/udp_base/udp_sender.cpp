/*
 * Opens a sending socket for a unicast or multicast config and sends through it, one datagram per
 * call or in batches. send retries interrupted calls and counts an ignored error as a full send.
 * send_batch groups the datagrams into sendmmsg calls; where sizes allow, it packs runs of
 * equal-sized ones into one message carrying a UDP_SEGMENT control message. If the kernel refuses
 * a segmented message, segmented_sends_ turns off for the sender's lifetime. Both send paths use
 * send_error_ignored for their errors.
 */
#include "udp_base/udp_sender.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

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
  // The group's family is checked before any socket is opened, so this failure leaves nothing to
  // close.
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
  // Loops only on EINTR; every other outcome returns on the first pass.
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), 0, destination_.get(), destination_.length);
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (send_error_ignored(err, multicast_)) return data.size();
    return os_error(err);
  }
}

namespace {

constexpr size_t kMessagesPerCall = 64;
constexpr size_t kBuffersPerCall = 1024;
constexpr size_t kMaxSegments = 64;           // datagrams in one segmented send
constexpr size_t kMaxSegmentSize = 1400;      // larger datagrams go one by one
constexpr size_t kMaxSegmentedBytes = 60000;  // within one IP datagram's payload
constexpr int kUdpSegment = 103;              // UDP_SEGMENT, from linux/udp.h

}  // namespace

// All message, iovec and control storage sits on the stack, so a batch allocates nothing.
Result<size_t> UdpSender::send_batch(std::span<const std::span<const std::byte>> datagrams) {
  std::array<mmsghdr, kMessagesPerCall> messages;
  std::array<size_t, kMessagesPerCall> runs;  // datagrams carried by each message
  std::array<iovec, kBuffersPerCall> buffers;
  alignas(cmsghdr) std::array<std::array<unsigned char, CMSG_SPACE(sizeof(uint16_t))>, kMessagesPerCall> controls;

  size_t done = 0;
  while (done < datagrams.size()) {
    size_t count = 0, next = done, used = 0;
    // Stops while fewer than kMaxSegments iovecs remain, so the longest possible run always fits.
    // A call may therefore carry fewer than 64 messages: 16 runs of 64 datagrams use all 1024
    // buffers.
    while (next < datagrams.size() && count < kMessagesPerCall && used + kMaxSegments <= buffers.size()) {
      const size_t size = datagrams[next].size();
      size_t run = 1;
      // Runs form only for non-empty datagrams of at most 1400 bytes. For 1000-byte datagrams, a
      // run stops at 60, because 61 × 1000 would exceed 60000.
      if (segmented_sends_ && size > 0 && size <= kMaxSegmentSize) {
        while (next + run < datagrams.size() && run < kMaxSegments && datagrams[next + run].size() == size &&
               (run + 1) * size <= kMaxSegmentedBytes) {
          ++run;
        }
      }
      mmsghdr& m = messages[count];
      // Clears the control fields that a segmented message left in this slot on an earlier pass.
      m = mmsghdr{};
      m.msg_hdr.msg_name = const_cast<sockaddr*>(destination_.get());
      m.msg_hdr.msg_namelen = destination_.length;
      m.msg_hdr.msg_iov = &buffers[used];
      m.msg_hdr.msg_iovlen = run;
      for (size_t k = 0; k < run; ++k) {
        const auto d = datagrams[next + k];
        buffers[used + k] = {const_cast<std::byte*>(d.data()), d.size()};
      }
      // The control message gives the segment size, which the kernel uses to split the message
      // back into one datagram per buffer.
      if (run > 1) {
        m.msg_hdr.msg_control = controls[count].data();
        m.msg_hdr.msg_controllen = controls[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = kUdpSegment;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      runs[count] = run;
      used += run;
      next += run;
      ++count;
    }

    const int sent = ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(count), 0);
    // sendmmsg may send only some messages; the outer loop then rebuilds the batch from the first
    // unsent datagram.
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) done += runs[static_cast<size_t>(i)];
      continue;
    }
    // Nothing went out: the first message of this call failed.
    const int err = errno;
    if (err == EINTR) continue;
    // Only a segmented first message turns segmentation off. The same datagrams are then rebuilt
    // and sent one by one.
    if (runs[0] > 1 && (err == EINVAL || err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
      segmented_sends_ = false;  // this route cannot segment; send one by one from here
      continue;
    }
    if (send_error_ignored(err, multicast_)) {
      // Skips the whole run of the failing message, so it counts as sent.
      done += runs[0];
      continue;
    }
    return os_error(err);
  }
  return datagrams.size();
}

Result<SocketAddress> UdpSender::local_address() const {
  SocketAddress out;
  // getsockname needs the buffer's capacity on input and replaces it with the address length.
  out.length = sizeof out.storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) return os_error(errno);
  return out;
}

}  // namespace tamsio::udp
