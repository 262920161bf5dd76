// The one burst receive loop of the kit's receivers. It drains a socket in
// bursts (one system call takes up to a burst of queued datagrams into slots
// allocated once) and, while traffic flows, pauses a short while between
// drains, so datagrams arriving microseconds apart cost one wake-up per pause
// rather than one each. At most `yield_every` datagrams are handled between
// two suspension points, so a cancellation takes effect even when the traffic
// never stops; when the socket is idle the loop waits for readability.
//
// What a receiver does with the datagrams is its handler's business:
//   bool datagram(std::span<const std::byte> bytes, bool truncated, ArrivalTime arrival)
//       one datagram (cut to the slot when `truncated`); false ends the loop
//   std::chrono::steady_clock::duration pause()
//       how long to pause before the next drain while traffic flows (0: none)
//   bool idle()
//       the socket had nothing queued; called before each wait; false ends the loop
//   std::optional<std::chrono::steady_clock::duration> wait_limit()
//       a bound for the wait that follows (nullopt: until readable), so that
//       idle() runs again that soon while nothing arrives
//   size_t room()
//       how many more datagrams it takes (the loop never takes more)
//   bool receive_failed(const Error& error)
//       a receive or wait failed; true goes on (a failed receive ends the
//       drain), false ends the loop (the handler may also throw)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/runtime.hpp"
#include "udp_base/udp_receiver.hpp"

namespace tamsio::udp {

struct BurstPolicy {
  size_t slot_bytes = 65536;  // the room of one datagram
  size_t burst = 32;          // datagrams per system call, at most kMaxDatagramsPerCall
  size_t yield_every = 256;   // datagrams handled before a suspension point while more are queued
};

// Receives on `socket` until the handler ends the loop (or the task is
// cancelled at one of its suspension points).
template <class Handler>
rt::Task<void> burst_receive(UdpReceiver& socket, BurstPolicy policy, Handler& handler) {
  policy.burst = std::clamp<size_t>(policy.burst, 1, kMaxDatagramsPerCall);
  std::vector<std::byte> storage(policy.slot_bytes * policy.burst, std::byte{0});
  std::vector<ReceivedDatagram> received(policy.burst);
  for (;;) {
    size_t drained = 0;
    for (;;) {
      const size_t want = std::min(policy.burst, handler.room());
      if (want == 0) break;
      auto taken = socket.try_recv_many(storage, policy.slot_bytes, std::span(received.data(), want));
      if (!taken) {
        if (!handler.receive_failed(taken.error())) co_return;
        break;
      }
      if (*taken == 0) break;
      const auto now = std::chrono::system_clock::now();
      const auto now_monotonic = std::chrono::steady_clock::now();
      for (size_t i = 0; i < *taken; ++i) {
        const ReceivedDatagram& d = received[i];
        const std::span<const std::byte> bytes(storage.data() + i * policy.slot_bytes, d.length);
        if (!handler.datagram(bytes, d.truncated, arrival_time(d, now, now_monotonic))) co_return;
      }
      drained += *taken;
      if (drained >= policy.yield_every) break;
    }
    if (drained >= policy.yield_every) {
      co_await rt::yield();  // more is queued: hand the thread over briefly, then go on draining
      continue;
    }
    if (drained > 0) {
      const auto pause = handler.pause();
      if (pause > std::chrono::steady_clock::duration::zero()) {
        co_await rt::sleep_for(pause);
      } else {
        co_await rt::yield();
      }
      continue;
    }
    if (!handler.idle()) co_return;
    if (const auto limit = handler.wait_limit()) {
      auto waited = co_await rt::with_timeout(socket.wait_readable(), *limit);
      if (waited && !*waited && !handler.receive_failed(waited->error())) co_return;
    } else {
      auto readable = co_await socket.wait_readable();
      if (!readable && !handler.receive_failed(readable.error())) co_return;
    }
  }
}

}  // namespace tamsio::udp
