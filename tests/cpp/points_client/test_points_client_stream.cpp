// The point-stream client under load and abuse, over loopback: hostile
// datagrams are counted and cost no memory while good frames keep coming, a
// datagram cut to the receive buffer is never decoded, release takes effect
// while datagrams keep arriving, and the simulated sensor's point groups
// become frames with the default settings. Ports 48920-48925, group
// 239.255.89.1 joined on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "nimbar_sim/point_groups.hpp"
#include "points_client/points_client_fixture.hpp"
#include "support/loopback.hpp"

namespace tamsio::points::test {
namespace {

using namespace std::chrono_literals;
using tamsio::test::wait_until;

// Bytes the process has allocated and not freed.
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Datagrams that are not point-group messages: empty, shorter than a segment
// table, absurd segment tables, valid groups cut short or with bytes flipped,
// random bytes up to the largest IPv4 payload. Each is checked not to decode.
std::vector<std::vector<uint8_t>> hostile_datagrams(std::mt19937& rng, size_t count) {
  const std::vector<uint8_t> good = encoded(wall_group(7, 7));
  std::vector<std::vector<uint8_t>> out;
  auto add = [&](std::vector<uint8_t> d) {
    if (!decode_point_group(d).has_value()) out.push_back(std::move(d));
  };
  add({});
  for (size_t n = 1; n < 8; ++n) add(std::vector<uint8_t>(n, 0x5A));
  add({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});               // 2^32 segments
  add({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});               // one segment of 2^31 words
  add({0x10, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});  // 17 segments announced, none there
  for (size_t cut : {size_t{8}, size_t{16}, good.size() / 2, good.size() - 8, good.size() - 1}) {
    add(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
  }
  std::uniform_int_distribution<size_t> length(0, 2048);
  std::uniform_int_distribution<int> byte(0, 255);
  while (out.size() < count) {
    const size_t kind = out.size() % 3;
    std::vector<uint8_t> d;
    if (kind == 0) {
      d.resize(out.size() % 97 == 0 ? 65'507 : length(rng));
      for (auto& b : d) b = static_cast<uint8_t>(byte(rng));
    } else {
      d = good;  // a valid group with a few bytes changed
      for (int k = 0; k < 1 + static_cast<int>(out.size() % 4); ++k) {
        d[std::uniform_int_distribution<size_t>(0, d.size() - 1)(rng)] = static_cast<uint8_t>(byte(rng));
      }
    }
    add(std::move(d));
  }
  return out;
}

TEST_F(PointsClientTest, HostileDatagramsAreCountedWhileGoodFramesKeepComing) {
  const int port = 48920;
  auto client = unicast(port, PointsClientOptions{}, true);  // the default settings: noise filter, valid points only
  ASSERT_TRUE(client);
  Feeder feed(*client, local(port));
  std::mt19937 rng(20240614);
  uint32_t sequence = 0;
  for (uint32_t f = 1; f <= 5; ++f) {
    for (int g = 0; g < 4; ++g) {
      feed.send(wall_group(f, sequence++));
      for (const auto& d : hostile_datagrams(rng, 24)) feed.send_junk(d);
      feed.sync();  // keeps the queue within the socket's buffer
    }
    if (f >= 3) {
      auto frame = client->copy_latest();
      ASSERT_TRUE(frame.has_value()) << "frame " << f - 1;
      EXPECT_EQ(frame->header.frame_index, f - 1);
      EXPECT_EQ(frame->points.size(), 4 * kPointsPerGroup);
    }
  }
  const PointsClientStats stats = client->stats();
  EXPECT_EQ(stats.point_groups_received, 20u);
  EXPECT_EQ(stats.point_groups_dropped, 0u);
}

TEST_F(PointsClientTest, HostileStreamCostsNoMemory) {
  const int port = 48921;
  auto client = unicast(port, PointsClientOptions{}, true);
  ASSERT_TRUE(client);
  Feeder feed(*client, local(port));
  std::mt19937 rng(99);
  const auto junk = hostile_datagrams(rng, 2000);
  auto stream = [&](int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < junk.size(); ++i) {
        feed.send_junk(junk[i]);
        if (i % 16 == 15) feed.sync();  // keeps the queue within the socket's buffer
      }
      feed.sync();
    }
  };
  stream(1);  // warm-up: the runtime's and the sockets' own first allocations
  const size_t before = live_heap_bytes();
  stream(10);
  const size_t after = live_heap_bytes();
  EXPECT_LT(after, before + 256 * 1024) << "live heap grew from " << before << " to " << after << " bytes";
  EXPECT_EQ(client->stats().point_groups_received, 0u);
  // Still receiving.
  feed.send(wall_group(1, 0));
  feed.sync();
  EXPECT_EQ(client->stats().point_groups_received, 1u);
}

// A datagram longer than the receive slot is cut by the kernel; the client
// counts it and never decodes the cut bytes, even when they start with a
// whole message. Only IPv6 carries UDP payloads that long.
TEST_F(PointsClientTest, DatagramCutToTheReceiveBufferIsNeverDecoded) {
  const int port = 48922;
  auto opened = PointsClient::create(runtime_, udp::UnicastReceiverConfig{"[::1]:" + std::to_string(port), std::nullopt},
                                     PointsClientOptions{.filter_points = false}, std::nullopt);
  if (!opened) GTEST_SKIP() << "no IPv6 loopback: " << opened.error().message();
  auto client = std::move(*opened);
  Feeder feed(*client, "[::1]:" + std::to_string(port));
  std::vector<uint8_t> longest = encoded(wall_group(1, 1));
  longest.resize(65'527, 0);  // the largest UDP payload over IPv6
  feed.send_junk(longest);
  feed.sync();
  EXPECT_EQ(client->stats().point_groups_received, 0u);

  // Up to the largest IPv4 payload (and a little beyond), nothing is cut:
  // bytes after the message are ignored.
  std::vector<uint8_t> padded = encoded(wall_group(1, 2));
  padded.resize(PointsClient::kRecvSlotBytes, 0);
  feed.send_bytes(padded);
  feed.sync();
  EXPECT_EQ(client->stats().point_groups_received, 1u);
}

TEST_F(PointsClientTest, ReleaseTakesEffectWhileDatagramsKeepComing) {
  const int port = 48923;
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t i = 0; i < 1440; ++i) datagrams.push_back(encoded(wall_group(1 + i / 720, i)));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  // To both clients' ports without a pause.
  std::thread sender([&] {
    auto first = udp::UdpSender::open(udp::UnicastSenderConfig{"127.0.0.1:0", local(port)});
    auto second = udp::UdpSender::open(udp::UnicastSenderConfig{"127.0.0.1:0", local(port + 1)});
    ASSERT_TRUE(first.has_value() && second.has_value());
    for (size_t i = 0; !stop.load(); i = (i + 1) % datagrams.size()) {
      (void)first->send(std::as_bytes(std::span(datagrams[i])));
      (void)second->send(std::as_bytes(std::span(datagrams[i])));
      sent.fetch_add(1);
    }
  });

  auto client = unicast(port, PointsClientOptions{}, true);
  ASSERT_TRUE(client);
  EXPECT_TRUE(wait_until([&] { return client->stats().point_groups_received > 3000; }));
  const rt::TaskHandle task = client->task();
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_TRUE(task.wait_for(2s));
  EXPECT_TRUE(task.was_aborted());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The same for the whole runtime, as the C and Python faces release it.
  client = unicast(port + 1, PointsClientOptions{}, true);
  ASSERT_TRUE(client);
  EXPECT_TRUE(wait_until([&] { return client->stats().point_groups_received > 1000; }));
  client.reset();
  const auto shutdown_start = std::chrono::steady_clock::now();
  runtime_.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown_start, 2s);
  // The traffic went on through the release and the shutdown.
  const auto after_shutdown = sent.load();
  EXPECT_TRUE(wait_until([&] { return sent.load() > after_shutdown; }));
  stop.store(true);
  sender.join();
}

TEST_F(PointsClientTest, SimulatedSensorEndToEndOnMulticast) {
  const std::string group = "239.255.89.1";
  const int port = 48925;
  nimbar_sim::StreamConfig config;
  config.scan.peaks_per_frame = 512;  // 64 groups a frame
  config.first_frame = 20;
  auto stream = nimbar_sim::PointGroupStream::create(config);
  ASSERT_TRUE(stream.has_value());

  auto created = PointsClient::create(
      runtime_, tamsio::test::loopback_group(group, port),
      PointsClientOptions{}, spn::SpnFilter(spn::SpnConfig{}));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto client = std::move(*created);
  Feeder feed(*client, tamsio::test::to_loopback_group(group, port));

  std::vector<size_t> valid_points;  // per frame sent
  for (int k = 0; k < 5; ++k) {
    std::vector<PointGroup> groups;
    stream->next_frame(groups);
    ASSERT_EQ(groups.size(), 64u);
    size_t valid = 0;
    for (const PointGroup& g : groups) {
      for (const Point& p : g.points) valid += p.is_valid();
      feed.send(g);
    }
    valid_points.push_back(valid);
    const auto sent_at = std::chrono::system_clock::now();
    feed.sync();
    auto frame = client->copy_latest();
    if (k < 2) {
      EXPECT_FALSE(frame.has_value()) << "after frame " << k;  // the first frame is thrown away
      continue;
    }
    ASSERT_TRUE(frame.has_value()) << "after frame " << k;
    EXPECT_EQ(frame->header.frame_index, 20u + k - 1);
    EXPECT_EQ(frame->device_id(), "NMB-000");
    EXPECT_EQ(frame->header.proto_version, kCurrentProtoVersion);
    EXPECT_EQ(frame->points.size(), valid_points[k - 1]);  // a wall: no point is noise
    EXPECT_GT(frame->points.size(), 0u);
    EXPECT_LE(frame->frame_time(), std::chrono::duration<double>(sent_at.time_since_epoch()).count());
  }
  const PointsClientStats stats = client->stats();
  EXPECT_EQ(stats.point_groups_received, 5u * 64u);
  EXPECT_EQ(stats.point_groups_dropped, 0u);
  EXPECT_EQ(stats.frames_read, 3u);
}

}  // namespace
}  // namespace tamsio::points::test
