// UDP endpoints on loopback only: ports 47100-47199, groups 239.255.41.x joined on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/runtime.hpp"
#include "support/loopback.hpp"
#include "support/udp_test_util.hpp"
#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

using tamsio::kUdpReceiverLogTarget;

using namespace std::chrono_literals;
using tamsio::log::Level;
using tamsio::udp::MulticastReceiverConfig;
using tamsio::udp::MulticastSenderConfig;
using tamsio::udp::SocketMode;
using tamsio::udp::UdpReceiver;
using tamsio::udp::UdpSender;
using tamsio::udp::UnicastReceiverConfig;
using tamsio::udp::UnicastSenderConfig;

namespace {

// Both helpers take a default group, so calls given only the same port share one group and one
// port.
MulticastReceiverConfig group_config(int port, const std::string& group = "239.255.41.1") {
  return tamsio::test::loopback_group(group, port);
}

UdpSender multicast_sender(int port, const std::string& group = "239.255.41.1") {
  return tamsio::test::open_loopback_sender(group, port);
}

// Views the string's bytes in place; the span is valid only while the string lives, so the strings
// are kept in locals or vectors for as long as a send uses them.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Failures are returned as text ("<timeout>" or "<error ...>") so that an EXPECT_EQ shows what
// went wrong. Waiting for readability first keeps a lost datagram from blocking recv_blocking
// forever.
std::string receive_text(UdpReceiver& r) {
  std::array<std::byte, 2048> buf{};
  if (!tamsio::test::wait_readable(r.native_handle())) return "<timeout>";
  auto n = r.recv_blocking(buf);
  if (!n) return "<error " + n.error().message() + ">";
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

}  // namespace

TEST(UdpEndpoints, OpenErrorsCarryTheirTextsAndLeaveNoSocket) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, so every case fits in one array.
    tamsio::Result<UdpReceiver> (*open)();
    const char* message;  // nullptr: an OS error, whatever its text
  };
  // Only the cases with a null message fail after the texts have parsed. Their message is not
  // fixed, but it must not be the syntax error.
  const Case receivers[] = {
      {"group with a port", [] { return UdpReceiver::open(MulticastReceiverConfig{"239.255.41.1:47101", "224.0.0.1:5678", "127.0.0.1", std::nullopt}); },
       "invalid IPv4 address syntax"},
      {"interface not an address", [] { return UdpReceiver::open(MulticastReceiverConfig{"239.255.41.1:47101", "239.255.41.1", "lo", std::nullopt}); },
       "invalid IPv4 address syntax"},
      {"bind address without a port", [] { return UdpReceiver::open(MulticastReceiverConfig{"239.255.41.1", "239.255.41.1", "127.0.0.1", std::nullopt}); },
       "invalid socket address syntax"},
      {"bind address is a host name", [] { return UdpReceiver::open(MulticastReceiverConfig{"localhost:47101", "239.255.41.1", "127.0.0.1", std::nullopt}); },
       "invalid socket address syntax"},
      {"IPv6 bind address on the IPv4 socket", [] { return UdpReceiver::open(MulticastReceiverConfig{"[::1]:47101", "239.255.41.1", "127.0.0.1", std::nullopt}); },
       nullptr},
      {"unicast bind address without a port", [] { return UdpReceiver::open(UnicastReceiverConfig{"127.0.0.1", std::nullopt}); }, nullptr},
      {"source not an address", [] {
         auto c = group_config(47101);
         c.source_addr = "sensor";
         return UdpReceiver::open(c);
       }, "invalid source_addr 'sensor'"},
      {"unicast source with a port", [] { return UdpReceiver::open(UnicastReceiverConfig{"127.0.0.1:47101", "127.0.0.1:5"}); },
       "invalid source_addr '127.0.0.1:5'"},
  };
  for (const auto& c : receivers) {
    // Comparing the open descriptor count before and after proves that a failed open closed any
    // socket it had created.
    const int fds_before = tamsio::test::open_fd_count();
    auto r = c.open();
    ASSERT_FALSE(r.has_value()) << c.what;
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    } else {
      // For OS errors only the shape of the message is checked: it is non-empty and is not the
      // parser's text.
      EXPECT_NE(r.error().message(), "invalid socket address syntax") << c.what;
      EXPECT_FALSE(r.error().message().empty()) << c.what;
    }
    EXPECT_EQ(tamsio::test::open_fd_count(), fds_before) << c.what;
  }

  struct SenderCase {
    const char* what;
    tamsio::udp::UdpSenderConfig config;
    const char* message;
  };
  // An IPv6 group fails with its own message, not the syntax error, so the family check comes
  // after a successful parse.
  const SenderCase senders[] = {
      {"IPv6 group", MulticastSenderConfig{"127.0.0.1:0", "[ff02::1]:5000", 1}, "Multicast requires IPv4 address"},
      {"group without a port", MulticastSenderConfig{"127.0.0.1:0", "239.255.41.1", 1}, "invalid socket address syntax"},
      {"bad multicast bind", MulticastSenderConfig{"127.0.0.1", "239.255.41.1:47102", 1}, "invalid socket address syntax"},
      {"bad destination", UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1"}, "invalid socket address syntax"},
      {"destination is a host name", UnicastSenderConfig{"127.0.0.1:0", "localhost:47102"}, "invalid socket address syntax"},
  };
  for (const auto& c : senders) {
    const int fds_before = tamsio::test::open_fd_count();
    auto s = UdpSender::open(c.config);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
    EXPECT_EQ(tamsio::test::open_fd_count(), fds_before) << c.what;
  }
}

TEST(UdpEndpoints, TwoMulticastReceiversOnOnePortBothReceive) {
  // Both receivers bind the same port and group; each must get its own copy of one datagram.
  auto a = UdpReceiver::open(group_config(47110));
  auto b = UdpReceiver::open(group_config(47110));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // A multicast receiver reports a membership, and a fresh receiver starts in Sync mode.
  EXPECT_TRUE(a->membership().has_value());
  EXPECT_EQ(a->mode(), SocketMode::Sync);

  auto sender = multicast_sender(47110);
  ASSERT_TRUE(sender.send(bytes("hello group")).has_value());
  EXPECT_EQ(receive_text(*a), "hello group");
  EXPECT_EQ(receive_text(*b), "hello group");

  // After one receiver leaves, the other still gets the group's traffic.
  { UdpReceiver gone = std::move(*a); }
  // Moving the receiver into a local inside braces destroys it at the closing brace, so the send
  // below runs after that socket is gone.
  ASSERT_TRUE(sender.send(bytes("second")).has_value());
  EXPECT_EQ(receive_text(*b), "second");
}

TEST(UdpEndpoints, OpeningLogsItsInfoLines) {
  // The capture holds exactly the three receiver lines from the unicast open. The multicast open
  // at 271 adds none to this target, or the size check would fail.
  tamsio::log::Capture capture;
  auto unicast = UdpReceiver::open(UnicastReceiverConfig{"127.0.0.1:47120", std::nullopt});
  ASSERT_TRUE(unicast.has_value());
  EXPECT_FALSE(unicast->membership().has_value());
  auto multicast = UdpReceiver::open(group_config(47121));
  ASSERT_TRUE(multicast.has_value());

  const auto lines = capture.messages(kUdpReceiverLogTarget);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Starting unicast receiver");
  EXPECT_EQ(lines[1], "Binding to 127.0.0.1:47120");
  // Before, read back and requested sizes; the request is at least 2 MiB.
  unsigned long before = 0, after = 0, requested = 0;
  // sscanf returns 3 only when all three numbers matched. It cannot report a mismatch in the
  // literal text after the last %lu, so the ends_with check below covers that tail.
  ASSERT_EQ(std::sscanf(lines[2].c_str(),
                        "Kernel receive buffer size increased from %lu -> %lu (requested: 2 x %lu but kernel may cap "
                        "requests)",
                        &before, &after, &requested),
            3)
      << lines[2];
  // The request is the larger of the starting size and 2 MiB: a start of 212992 gives 2097152, and
  // a start of 4194304 gives 4194304.
  EXPECT_EQ(requested, std::max(before, 2097152ul));
  EXPECT_TRUE(lines[2].ends_with("(requested: 2 x " + std::to_string(requested) + " but kernel may cap requests)"));
}

TEST(UdpEndpoints, UnicastReceiverResolvesHostNames) {
  auto r = UdpReceiver::open(UnicastReceiverConfig{"localhost:47130", std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto local = r->local_address();
  ASSERT_TRUE(local.has_value());
  // localhost may have resolved to either loopback family. The sender binds and aims in the family
  // the receiver actually got, or the datagram could not reach it.
  const std::string dest = local->family() == AF_INET6 ? "[::1]:47130" : "127.0.0.1:47130";
  const std::string bind = local->family() == AF_INET6 ? "[::1]:0" : "127.0.0.1:0";
  auto s = UdpSender::open(UnicastSenderConfig{bind, dest});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(s->is_multicast());
  auto sent = s->send(bytes("by name"));
  ASSERT_TRUE(sent.has_value());
  // Seven is the length of "by name": the whole payload went out.
  EXPECT_EQ(*sent, 7u);
  EXPECT_EQ(receive_text(*r), "by name");
}

TEST(UdpEndpoints, SyncAndAsyncModes) {
  tamsio::rt::Runtime runtime(2);
  auto r = UdpReceiver::open(group_config(47140));
  ASSERT_TRUE(r.has_value());
  std::array<std::byte, 64> buf{};

  // A recv issued before convert_to_async fails at once with the sync-mode text; it does not wait.
  auto early = runtime.block_on(r->recv(buf));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "Socket is in sync mode. Call convert_to_async first");

  {
    tamsio::log::Capture capture;
    ASSERT_TRUE(r->convert_to_async(runtime.executor()).has_value());
    // A second conversion also succeeds, but the capture shows it logs nothing.
    ASSERT_TRUE(r->convert_to_async(runtime.executor()).has_value());
    EXPECT_EQ(capture.messages(kUdpReceiverLogTarget), std::vector<std::string>{"Converted receiver to async mode"});
  }
  EXPECT_EQ(r->mode(), SocketMode::Async);
  // Once converted, the blocking path is refused, so each receiver serves one mode at a time.
  auto blocking = r->recv_blocking(buf);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().message(), "Socket is in async mode");

  // The binding and the membership survived the conversion.
  auto sender = multicast_sender(47140);
  // The coroutine captures r and buf by reference and hands back either the error or the
  // datagram's length. Five bytes fit the 64-byte buffer, so truncated must stay false.
  auto receive = [&]() -> tamsio::rt::Task<tamsio::Result<size_t>> {
    auto got = co_await r->recv(buf);
    if (!got) co_return std::move(got).error();
    EXPECT_FALSE(got->truncated);
    co_return got->length;
  };
  ASSERT_TRUE(sender.send(bytes("async")).has_value());
  // with_timeout adds an outer layer that is empty on timeout around the inner Result. That is why
  // the checks are got.has_value(), then got->has_value(), and the length is read as **got. The 3
  // s bound keeps a lost datagram from hanging the test.
  auto got = runtime.block_on(tamsio::rt::with_timeout(receive(), 3s));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), **got), "async");

  // A receive that waits is woken by a datagram sent later.
  std::thread late([&] {
    // The sender thread sleeps 20 ms so the receive is already waiting when the datagram arrives.
    // It is joined before the result is checked.
    std::this_thread::sleep_for(20ms);
    (void)sender.send(bytes("later"));
  });
  got = runtime.block_on(tamsio::rt::with_timeout(receive(), 3s));
  late.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), **got), "later");
}

// Queued datagrams come out many per call, each in its own slot, with the
// kernel's receive time; one longer than its slot is marked as cut.
TEST(UdpEndpoints, BurstReceiveTakesWhatIsQueuedAndMarksCutDatagrams) {
  // The storage of 4 x 8 bytes is cut into four 8-byte slots, and out has four entries, so one
  // call takes at most four datagrams.
  tamsio::rt::Runtime runtime(1);
  auto r = UdpReceiver::open(group_config(47141));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->convert_to_async(runtime.executor()).has_value());
  ASSERT_TRUE(r->record_arrival_times().has_value());
  std::array<std::byte, 4 * 8> storage{};
  std::array<tamsio::udp::ReceivedDatagram, 4> out{};
  // With nothing queued, the call returns 0 instead of waiting or failing.
  auto none = r->try_recv_many(storage, 8, out);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  auto sender = multicast_sender(47141);
  // The clock is read before any send, so each kernel arrival time, in nanoseconds since the
  // epoch, must be at or after it.
  const auto before = std::chrono::system_clock::now();
  for (const char* text : {"one", "two", "twelve bytes", "four", "five"}) ASSERT_TRUE(sender.send(bytes(text)).has_value());
  ASSERT_TRUE(tamsio::test::wait_readable(r->native_handle()));
  std::this_thread::sleep_for(20ms);  // all five queued
  // Five datagrams are queued but only four fit. "twelve bytes" is 12 bytes, so only its first 8
  // fit: it is kept as "twelve b" with a length of 8 and is marked truncated.
  auto taken = r->try_recv_many(storage, 8, out);
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(*taken, 4u);
  const std::string texts[] = {"one", "two", "twelve b", "four"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.data() + 8 * i), out[i].length), texts[i]) << i;
    EXPECT_EQ(out[i].truncated, i == 2) << i;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    EXPECT_GE(out[i].arrival_ns, ns) << i;
  }
  // The fifth datagram, "five", is still queued; it comes back alone in out[0] with a length of 4.
  taken = r->try_recv_many(storage, 8, out);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 1u);
  EXPECT_EQ(out[0].length, 4u);
}

// The socket is watched only while a wait is pending: an aborted wait, and
// one that ended with a datagram, hand the socket back open and still joined,
// and the next wait works.
TEST(UdpEndpoints, WaitsForReadabilityLeaveTheSocketOpen) {
  tamsio::rt::Runtime runtime(1);
  auto r = UdpReceiver::open(group_config(47142));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->convert_to_async(runtime.executor()).has_value());
  const int fd = r->native_handle();
  // Each wait is expected to end with success whenever it is not cancelled.
  auto wait = [&]() -> tamsio::rt::Task<void> {
    auto readable = co_await r->wait_readable();
    EXPECT_TRUE(readable.has_value());
  };
  for (int round = 0; round < 3; ++round) {
    // Nothing queued: the wait times out and is cancelled.
    EXPECT_FALSE(runtime.block_on(tamsio::rt::with_timeout(wait(), 20ms))) << round;
    EXPECT_EQ(r->native_handle(), fd);
  }
  // The spawned wait is aborted while it is pending. wait_for(1s) makes sure the task has finished
  // before the socket is used again.
  auto aborted = runtime.spawn(wait());
  std::this_thread::sleep_for(20ms);
  aborted.abort();
  ASSERT_TRUE(aborted.wait_for(1s));
  EXPECT_TRUE(aborted.was_aborted());

  auto sender = multicast_sender(47142);
  std::array<std::byte, 64> buf{};
  for (const char* text : {"first", "second"}) {
    std::thread late([&] {
      std::this_thread::sleep_for(20ms);
      (void)sender.send(bytes(text));
    });
    // true means the wait ended before the 3 s timeout, woken by the datagram from the late
    // thread.
    const bool woke = runtime.block_on(tamsio::rt::with_timeout(wait(), 3s));
    late.join();
    ASSERT_TRUE(woke) << text;
    std::array<tamsio::udp::ReceivedDatagram, 1> out{};
    // One 64-byte slot and one entry: the datagram that woke the wait is taken without blocking.
    auto taken = r->try_recv_many(buf, buf.size(), out);
    ASSERT_TRUE(taken.has_value() && *taken == 1u) << text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), out[0].length), text);
  }
}

// The kernel buffer grows to what was asked for (Linux reports it doubled),
// as far as net.core.rmem_max lets a process without CAP_NET_ADMIN, and
// never shrinks.
TEST(UdpEndpoints, GrowingTheKernelBufferNeverShrinksIt) {
  auto r = UdpReceiver::open(group_config(47143));
  ASSERT_TRUE(r.has_value());
  const auto read_rcvbuf = [&] {
    int value = 0;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(r->native_handle(), SOL_SOCKET, SO_RCVBUF, &value, &len), 0);
    return value;
  };
  const int opened = read_rcvbuf();
  // Asking for 64 KiB, below the size the socket opened with, changes nothing and returns the
  // current size, so a request never shrinks the buffer.
  auto small = r->grow_kernel_buffer(64 * 1024);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, opened);
  EXPECT_EQ(read_rcvbuf(), opened);

  // If /proc cannot be read, rmem_max stays 0 and the final bound falls to 0, so only the checks
  // before it still bite.
  long rmem_max = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    EXPECT_EQ(std::fscanf(f, "%ld", &rmem_max), 1);
    std::fclose(f);
  }
  constexpr int kAsked = 8 * 1024 * 1024;
  auto grown = r->grow_kernel_buffer(kAsked);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*grown, read_rcvbuf());
  // The returned size equals what getsockopt reads back. With rmem_max at 212992, the lower bound
  // on it is 2 x 212992 = 425984.
  EXPECT_GE(*grown, opened);
  // At least the capped request; the full one where the process may force it.
  EXPECT_GE(static_cast<long>(*grown), 2 * std::min<long>(kAsked, rmem_max));
}

TEST(UdpEndpoints, ConnectionRefusedIsIgnoredOnlyByUnicastSenders) {
  // Nothing listens on 47150: a unicast sender keeps reporting full success.
  auto unicast = UdpSender::open(UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1:47150"});
  ASSERT_TRUE(unicast.has_value());
  // The send repeats because a refusal for an earlier datagram can surface on a later send. Each
  // send must still report all 4 bytes.
  for (int i = 0; i < 5; ++i) {
    auto sent = unicast->send(bytes("ping"));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(*sent, 4u);
  }
  // ECONNREFUSED is ignored only with the flag false; EMSGSIZE is never ignored.
  EXPECT_TRUE(tamsio::udp::send_error_ignored(ECONNREFUSED, false));
  EXPECT_FALSE(tamsio::udp::send_error_ignored(ECONNREFUSED, true));
  EXPECT_FALSE(tamsio::udp::send_error_ignored(EMSGSIZE, false));

  // Other failures reach the caller, from both kinds of sender.
  const std::string too_long(70000, 'x');
  // 70000 bytes exceeds the largest UDP payload, so the kernel fails with EMSGSIZE, whose standard
  // text is "Message too long".
  auto multicast = multicast_sender(47151);
  EXPECT_TRUE(multicast.is_multicast());
  for (UdpSender* s : {&*unicast, &multicast}) {
    auto sent = s->send(bytes(too_long));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "Message too long");
  }
}

TEST(UdpEndpoints, BatchesArriveWholeAndInOrder) {
  auto r = UdpReceiver::open(group_config(47160));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto sender = multicast_sender(47160);

  // More than one system call's worth: a long run of equal-sized datagrams
  // (sent segmented where the kernel can), then varying sizes, one of them
  // empty, and a second equal-sized run.
  std::vector<std::string> texts;
  // Each text is the index right-aligned in 160 characters: i = 7 gives 159 zeros followed by "7".
  for (int i = 0; i < 200; ++i) texts.push_back(fmt::format("{:0>160}", i));
  for (int i = 0; i < 150; ++i) {
    // Each text is 1 + i % 37 copies of one letter followed by the index: i = 40 gives "oooo40".
    // Index 70 sends an empty datagram.
    texts.push_back(i == 70 ? std::string() : std::string(1 + i % 37, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  // The second equal-sized run pads the index with 'x' to 277 characters.
  for (int i = 0; i < 70; ++i) texts.push_back(fmt::format("{:x>277}", i));
  std::vector<std::span<const std::byte>> batch;
  for (const auto& t : texts) batch.push_back(bytes(t));
  auto sent = sender.send_batch(batch);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // The count covers every datagram, 200 + 150 + 70 = 420.
  EXPECT_EQ(*sent, texts.size());
  // ASSERT_EQ stops at the first mismatch, so a lost, reordered or cut datagram is reported at its
  // own place.
  for (const auto& t : texts) ASSERT_EQ(receive_text(*r), t);

  // An empty batch succeeds and reports 0.
  auto none = sender.send_batch({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST(UdpEndpoints, BatchFailuresFollowTheSingleSendRules) {
  // A unicast sender aimed at a closed port reports the whole batch as sent.
  auto unicast = UdpSender::open(UnicastSenderConfig{"127.0.0.1:0", "127.0.0.1:47161"});
  ASSERT_TRUE(unicast.has_value());
  const std::string ping = "ping";
  // All 100 spans view the same ping string, which outlives the send.
  const std::vector<std::span<const std::byte>> pings(100, bytes(ping));
  auto all = unicast->send_batch(pings);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Refusals from the closed port are absorbed, so all 100 count as sent.
  EXPECT_EQ(*all, 100u);

  // Any other failure stops the batch: what came before it went out, nothing after.
  auto r = UdpReceiver::open(group_config(47162));
  ASSERT_TRUE(r.has_value());
  auto sender = multicast_sender(47162);
  const std::string too_long(70000, 'x');
  const std::string first = "first", second = "second", after = "after", marker = "marker";
  // The third datagram fails, so only the first two should go out.
  const std::vector<std::span<const std::byte>> batch{bytes(first), bytes(second), bytes(too_long), bytes(after)};
  auto sent = sender.send_batch(batch);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "Message too long");
  // The marker is sent after the failed batch, so receiving it straight after "second" shows that
  // "after" never went out.
  ASSERT_TRUE(sender.send(bytes(marker)).has_value());
  EXPECT_EQ(receive_text(*r), "first");
  EXPECT_EQ(receive_text(*r), "second");
  EXPECT_EQ(receive_text(*r), "marker");
}

// A receiver with a configured source drops and counts every datagram from
// another sender, in a burst (the kept ones move up, whole and in order) and
// in a blocking receive alike, and names each new sender in one warning.
TEST(UdpEndpoints, ReceiverWithASourceDropsAndCountsOtherSenders) {
  tamsio::log::Capture capture;
  tamsio::rt::Runtime runtime(1);
  auto r = UdpReceiver::open(UnicastReceiverConfig{"127.0.0.1:47170", "127.0.0.1"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->convert_to_async(runtime.executor()).has_value());
  auto from = [](const char* bind, int port) {
    auto s = UdpSender::open(UnicastSenderConfig{bind, "127.0.0.1:" + std::to_string(port)});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
  };
  auto sensor = from("127.0.0.1:0", 47170);
  auto a = from("127.0.0.2:0", 47170);
  auto b = from("127.0.0.3:0", 47170);
  // Seven sends: three from the sensor, three from a and one from b.
  const std::pair<UdpSender*, const char*> sends[] = {
      {&sensor, "one"}, {&a, "x1"}, {&sensor, "two"}, {&b, "y1"}, {&a, "x2"}, {&a, "x3"}, {&sensor, "three"}};
  for (const auto& [sender, text] : sends) ASSERT_TRUE(sender->send(bytes(text)).has_value());
  ASSERT_TRUE(tamsio::test::wait_readable(r->native_handle()));
  std::this_thread::sleep_for(20ms);  // all seven queued
  std::array<std::byte, 8 * 8> storage{};
  std::array<tamsio::udp::ReceivedDatagram, 8> out{};
  // Eight slots are offered, but only the sensor's three are kept, packed into slots 0 to 2.
  auto taken = r->try_recv_many(storage, 8, out);
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(*taken, 3u);
  const std::string texts[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.data() + 8 * i), out[i].length), texts[i]) << i;
  }
  // The counter is shared behind a pointer. The four foreign datagrams are the three from a and
  // the one from b.
  const auto foreign = r->foreign_datagrams();
  EXPECT_EQ(foreign->load(), 4u);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == Level::Warn && record.target == kUdpReceiverLogTarget) warnings.push_back(record.message);
  }
  // a sent three times but is named once; each new sender gets exactly one warning.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Dropping datagrams from 127.0.0.2: not the sensor's source 127.0.0.1",
                                                "Dropping datagrams from 127.0.0.3: not the sensor's source 127.0.0.1"}));
  const UdpReceiver moved = std::move(*r);
  EXPECT_EQ(moved.foreign_datagrams(), foreign);  // the counter goes with the socket

  // On the blocking path the foreign datagram is queued first. The receive must skip it, count it,
  // and return the sensor's datagram.
  auto sync = UdpReceiver::open(UnicastReceiverConfig{"127.0.0.1:47171", "127.0.0.1"});
  ASSERT_TRUE(sync.has_value());
  auto sensor2 = from("127.0.0.1:0", 47171);
  auto a2 = from("127.0.0.2:0", 47171);
  ASSERT_TRUE(a2.send(bytes("x")).has_value());
  ASSERT_TRUE(sensor2.send(bytes("sensor")).has_value());
  EXPECT_EQ(receive_text(*sync), "sensor");
  EXPECT_EQ(sync->foreign_datagrams()->load(), 1u);
}

// With a source, the group is joined for that source only: the kernel passes
// on the source's group traffic and none of another sender's. Without one,
// both arrive.
TEST(UdpEndpoints, SourceSpecificJoinTakesOnlyTheSourcesGroupTraffic) {
  auto config = group_config(47172, "239.255.41.7");
  config.source_addr = "127.0.0.1";
  auto only = UdpReceiver::open(config);
  ASSERT_TRUE(only.has_value()) << only.error().message();
  ASSERT_TRUE(only->membership().has_value());
  ASSERT_TRUE(only->membership()->source.has_value());
  // The second receiver joins the same group and port with no source, to show what the kernel
  // passes on without the filter.
  auto any = UdpReceiver::open(group_config(47172, "239.255.41.7"));
  ASSERT_TRUE(any.has_value());

  auto other = UdpSender::open(MulticastSenderConfig{"127.0.0.2:0", "239.255.41.7:47172", 1});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  auto sensor = multicast_sender(47172, "239.255.41.7");
  ASSERT_TRUE(other->send(bytes("other")).has_value());
  ASSERT_TRUE(sensor.send(bytes("sensor")).has_value());

  // The unfiltered receiver gets both datagrams in the order they were sent.
  EXPECT_EQ(receive_text(*any), "other");
  EXPECT_EQ(receive_text(*any), "sensor");
  EXPECT_EQ(receive_text(*only), "sensor");
  // Nothing more arrives within 100 ms, and the foreign count stays 0. The kernel dropped the
  // other sender's traffic before the receiver saw it.
  EXPECT_FALSE(tamsio::test::wait_readable(only->native_handle(), 100ms));
  EXPECT_EQ(only->foreign_datagrams()->load(), 0u);
}
