// UdpReceiver: receives single datagrams on a unicast address or an IPv4
// multicast group. It opens synchronous (blocking receives, as the C interface
// uses them) and can be converted once into an asynchronous receiver driven by
// a runtime. It holds no protocol logic and takes no lock; one owner uses it
// from one place at a time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "udp_base/socket_address.hpp"
#include "udp_base/udp_config.hpp"

namespace tamsio::udp {

enum class SocketMode { Sync, Async };

// One datagram taken from the socket.
struct ReceivedDatagram {
  size_t length = 0;        // bytes written to its buffer
  bool truncated = false;   // it was longer than its buffer and was cut to `length`
  int64_t arrival_ns = 0;   // the kernel's receive time, nanoseconds since the Unix epoch (0: not recorded)
};

// When a datagram arrived, on both clocks: the kernel's receive time where it
// recorded one, `now` (read once the datagram was taken) otherwise; the
// monotonic time moves back from `now_monotonic` by as much.
struct ArrivalTime {
  std::chrono::system_clock::time_point calendar;
  std::chrono::steady_clock::time_point monotonic;
};
ArrivalTime arrival_time(const ReceivedDatagram& datagram, std::chrono::system_clock::time_point now,
                         std::chrono::steady_clock::time_point now_monotonic);

// The most datagrams try_recv_many takes in one system call.
inline constexpr size_t kMaxDatagramsPerCall = 64;

// The group joined at open and left at close; for one source only when
// `source` is present.
struct MulticastMembership {
  in_addr group;
  in_addr interface;
  std::optional<in_addr> source;
};

// Senders remembered by a receiver with a configured source, each named in one
// warning line when its first datagram is dropped; a sender beyond them is
// dropped and counted without a line.
inline constexpr size_t kMaxNamedForeignSenders = 256;

class UdpReceiver {
 public:
  // Opens a receiver in Sync mode. Nothing is left open on failure.
  static Result<UdpReceiver> open(const UdpReceiverConfig& config);

  UdpReceiver(UdpReceiver&& other) noexcept { *this = std::move(other); }
  UdpReceiver& operator=(UdpReceiver&& other) noexcept;
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  // Leaves the group (ignoring a failure) and closes the socket.
  ~UdpReceiver() { close(); }

  // Moves the socket onto `executor`'s I/O driver. A second call does nothing.
  // On failure the receiver stays Sync and fully usable.
  Result<void> convert_to_async(const rt::Executor& executor);

  // Waits for one datagram and writes it to the start of `buffer`; gives its
  // length, and whether it was cut to fit. Async mode only; allocates nothing.
  rt::Task<Result<ReceivedDatagram>> recv(std::span<std::byte> buffer);

  // Takes, without waiting, up to `out.size()` (at most kMaxDatagramsPerCall)
  // datagrams already queued in the socket in one system call: datagram i is
  // written to `storage` at i × `slot_size`, cut to `slot_size` bytes, and
  // described by out[i]. Gives how many were taken; 0 when none is queued.
  // With a configured source, datagrams from other senders are dropped and
  // counted (foreign_datagrams()) and not given, so 0 may also mean that all
  // of one call's datagrams were dropped. Async mode only; allocates nothing
  // (but for remembering a new foreign sender).
  Result<size_t> try_recv_many(std::span<std::byte> storage, size_t slot_size, std::span<ReceivedDatagram> out);

  // Waits until at least one datagram is queued. Async mode only. The socket
  // is watched by the runtime's I/O driver only during this wait: a loop that
  // pauses between drains while datagrams keep arriving is not woken by each
  // of them.
  rt::Task<Result<void>> wait_readable();

  // Asks the kernel to record each datagram's receive time (reported in
  // ReceivedDatagram::arrival_ns from then on).
  Result<void> record_arrival_times();

  // Grows the kernel's receive buffer to at least `bytes` (never shrinks it);
  // where net.core.rmem_max caps the request, a process allowed to
  // (CAP_NET_ADMIN) still gets the full size. Gives the size read back, which
  // Linux reports doubled.
  Result<int> grow_kernel_buffer(int bytes);

  // The same, blocking the calling thread without a timeout (datagrams from a
  // sender other than the configured source are dropped and counted). Sync
  // mode only.
  Result<size_t> recv_blocking(std::span<std::byte> buffer);

  // Datagrams dropped because their sender was not the configured source; the
  // counter outlives the receiver, so an owner may keep it and read it from
  // any thread while the receiver is used elsewhere.
  std::shared_ptr<const std::atomic<uint64_t>> foreign_datagrams() const { return foreign_; }

  SocketMode mode() const { return async_ ? SocketMode::Async : SocketMode::Sync; }
  const std::optional<MulticastMembership>& membership() const { return membership_; }
  // The address the socket is bound to.
  Result<SocketAddress> local_address() const;
  // The OS socket of the current mode (for readiness polling).
  int native_handle() const;

 private:
  UdpReceiver(OwnedFd fd, std::optional<MulticastMembership> membership, std::optional<in_addr> source)
      : fd_(std::move(fd)), membership_(membership), source_(source) {}
  // False (after counting it and naming a new sender) for a datagram whose
  // sender is not the configured source.
  bool from_source(const sockaddr_storage& sender);
  static Result<UdpReceiver> open_unicast(const UnicastReceiverConfig& config);
  static Result<UdpReceiver> open_multicast(const MulticastReceiverConfig& config);
  void close();

  // The non-blocking socket and the executor whose I/O driver waits for it.
  struct AsyncSocket {
    OwnedFd fd;
    rt::Executor executor;
  };

  OwnedFd fd_;                          // the Sync socket
  std::optional<AsyncSocket> async_;    // once Async
  std::optional<MulticastMembership> membership_;
  std::optional<in_addr> source_;       // the only sender accepted; none: any
  std::shared_ptr<std::atomic<uint64_t>> foreign_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<in_addr> named_senders_;  // foreign senders already named in a warning
};

}  // namespace tamsio::udp
