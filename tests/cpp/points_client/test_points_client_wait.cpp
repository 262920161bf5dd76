// Waiting for the point-stream client's next frame: a publish wakes the wait,
// a deadline ends it, and a console shutdown during a wait ends it and every
// later one while collection goes on; outside a wait the signals are the
// previous handler's. The message a size query builds is the one collected.
// Ports 48956-48958.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "points_client/points_client_fixture.hpp"
#include "shutdown_handler/signal_registry.hpp"
#include "shutdown_handler/signal_test_support.hpp"
#include "tamsio_proto/frame_codec.hpp"

namespace tamsio::points::test {
namespace {

using log::Level;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST_F(PointsClientTest, WaitIsWokenByThePublishAndEndsAtItsDeadline) {
  const int port = 48956;
  auto client = unicast(port);
  Feeder feed(*client, local(port));

  auto start = steady_clock::now();
  EXPECT_FALSE(client->wait_for_frame(start + 100ms));
  EXPECT_GE(steady_clock::now() - start, 100ms);
  EXPECT_FALSE(client->wait_for_frame(steady_clock::now()));  // a deadline already passed: at once

  // Groups of frames 1, 2 and 3 arrive while the wait sleeps: frame 2 wakes it.
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    for (uint32_t f = 1; f <= 3; ++f) feed.send(wall_group(f, f));
  });
  start = steady_clock::now();
  EXPECT_TRUE(client->wait_for_frame(start + 10s));
  EXPECT_LT(steady_clock::now() - start, 5s);
  sender.join();
  EXPECT_TRUE(client->wait_for_frame(std::nullopt));  // still uncollected: at once
  auto frame = client->copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 2u);
  EXPECT_FALSE(client->wait_for_frame(steady_clock::now() + 20ms));
  // No wait took the console's signals for good.
  EXPECT_EQ(shutdown_handler::subscription_count(SIGINT), 0);
}

TEST_F(PointsClientTest, CtrlCDuringAWaitEndsItAndEveryLaterWait) {
  using namespace shutdown_handler::testing;
  CountingHandlers previous({SIGINT});
  log::Capture capture;
  const int port = 48957;
  auto client = unicast(port);
  Feeder feed(*client, local(port));

  std::thread interrupter([] {
    // The wait holds the signal from its start until it returns.
    ASSERT_TRUE(wait_until([] { return shutdown_handler::subscription_count(SIGINT) == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  });
  EXPECT_FALSE(client->wait_for_frame(std::nullopt));  // no limit: the signal ends it
  interrupter.join();
  EXPECT_EQ(g_caught[SIGINT].load(), 0);
  EXPECT_EQ(shutdown_handler::subscription_count(SIGINT), 0);
  EXPECT_TRUE(capture.contains(Level::Info, "shutdown_handler", "\nReceived Ctrl+C"));

  // Frames are still published and collected, but no wait waits any more.
  for (uint32_t f = 1; f <= 3; ++f) feed.send(wall_group(f, f));
  feed.sync();
  const auto start = steady_clock::now();
  EXPECT_FALSE(client->wait_for_frame(start + 10s));
  EXPECT_LT(steady_clock::now() - start, 1s);
  EXPECT_TRUE(client->copy_latest().has_value());

  // Outside a wait, Ctrl+C goes to the handler installed before.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(wait_until([] { return g_caught[SIGINT].load() == 1; }));
}

TEST_F(PointsClientTest, SizeQueryKeepsTheMessageThatTheCollectionHandsOut) {
  const int port = 48958;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  auto size = client->latest_message_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_FALSE(size->has_value());  // nothing published

  for (uint32_t f = 1; f <= 3; ++f) feed.send(wall_group(f, f));
  feed.sync();
  size = client->latest_message_size();
  ASSERT_TRUE(size.has_value() && size->has_value());
  const size_t needed = **size;

  // One byte short: the frame stays, and the size still holds.
  std::vector<uint8_t> buffer(needed + 8, 0xEE);
  auto got = client->collect_into(std::span<uint8_t>(buffer.data(), needed - 1), Level::Debug);
  EXPECT_EQ(got.outcome, LatestFrame::Collect::TooSmall);
  EXPECT_EQ(got.error, "Failed to serialize frame: Buffer too small");
  EXPECT_EQ(buffer, std::vector<uint8_t>(needed + 8, 0xEE));
  EXPECT_EQ(client->latest_message_size()->value_or(0), needed);

  got = client->collect_into(buffer, Level::Debug);
  ASSERT_EQ(got.outcome, LatestFrame::Collect::Written);
  EXPECT_EQ(got.bytes, needed);
  auto frame = decode_frame(std::span<const uint8_t>(buffer.data(), got.bytes));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 2u);
  EXPECT_EQ(*encode_frame(*frame), std::vector<uint8_t>(buffer.begin(), buffer.begin() + needed));
  EXPECT_EQ(buffer[needed], 0xEE);
  EXPECT_EQ(client->stats().frames_read, 1u);
  EXPECT_FALSE(client->latest_message_size()->has_value());  // collected

  // A message kept for a frame that is replaced before it is collected is
  // never handed out for the frame that replaced it.
  feed.send(wall_group(4, 4));  // publishes frame 3
  feed.sync();
  ASSERT_TRUE(client->latest_message_size()->has_value());
  feed.send(wall_group(5, 5));  // publishes frame 4 over it
  feed.sync();
  got = client->collect_into(buffer, Level::Debug);
  ASSERT_EQ(got.outcome, LatestFrame::Collect::Written);
  frame = decode_frame(std::span<const uint8_t>(buffer.data(), got.bytes));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 4u);
}

}  // namespace
}  // namespace tamsio::points::test
