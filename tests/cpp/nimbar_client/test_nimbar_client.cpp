// The sensor client end to end, fed by the simulated sensor over loopback
// multicast: frames, faults in the stream, the lifecycle and shutdown signals.
// Ports 48000-48099 and 48400-48401.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <cmath>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "shutdown_handler/shutdown_handler.hpp"
#include "shutdown_handler/signal_registry.hpp"
#include "shutdown_handler/signal_test_support.hpp"
#include "support/udp_test_util.hpp"
#include "udp_base/udp_receiver.hpp"

using namespace client_test;
using tamsio::Point;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

constexpr const char* kClientTarget = "nimbar_client::nimbar_client";
constexpr const char* kPipelineTarget = "nimbar_pipeline::points_pipeline";
constexpr const char* kBridgeTarget = "nimbar_pipeline::nimbar_bridge";

size_t count_messages(const Capture& capture, std::string_view target, std::string_view message) {
  const auto messages = capture.messages(target);
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

bool has_message_starting(const Capture& capture, std::string_view target, std::string_view prefix) {
  for (const std::string& m : capture.messages(target))
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

std::vector<Point> valid_points(const TamsioFrame& frame) {
  std::vector<Point> out;
  for (const Point& p : frame.points)
    if (p.is_valid()) out.push_back(p);
  return out;
}

// The number that follows `prefix` in the first message of `target` that
// starts with it.
std::optional<uint64_t> logged_number(const Capture& capture, std::string_view target, std::string_view prefix) {
  for (const std::string& m : capture.messages(target)) {
    if (m.rfind(prefix, 0) == 0) return std::stoull(m.substr(prefix.size()));
  }
  return std::nullopt;
}

// A client on `port` with the default frame settings (no ramp limit: a frame
// ends at the next heartbeat) and a velocity file, written to `file_name`,
// whose reverse table adds 3 m/s and whose forward table adds nothing.
NimbarConfig default_frames_with_reverse_offset(int port, const std::string& file_name) {
  std::string rows = "# forward c0,c1,c2, reverse c0,c1,c2\n";
  for (int k = 0; k < 128; ++k) rows += "0,0,0,300,0,0\n";
  const auto path = std::filesystem::path(::testing::TempDir()) / file_name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << rows;
  NimbarConfig config = client_config(port);
  config.receiver.peaks_per_frame.reset();
  config.dsp.peaks_per_frame.reset();
  config.dsp.vel_corr_file = path.string();
  return config;
}

// Sends one frame and gives the frame the client makes of it.
std::optional<TamsioFrame> round_trip(SimSensor& sensor, NimbarClient& client) {
  sensor.send_paced(client, sensor.next_frame());
  return next_frame(client);
}

}  // namespace

// ---- end to end ------------------------------------------------------------

// A wall 10 m ahead: every valid point lies on the plane x = 10 m within 5 cm
// (the range resolution of the 2 GHz chirp is 7.5 cm per bin, refined by the
// peak interpolation), with zero radial velocity; each frame carries the frame
// counter of the heartbeat that opened it, and every frame sent is handed out.
TEST(NimbarClientEndToEnd, WallComesBackAtItsRangeFrameByFrame) {
  auto client = make_client(client_config(48000));
  ASSERT_TRUE(client->start().has_value());
  SimSensor sensor(48000, stream_config("wall"));

  constexpr int kFrames = 4;
  for (int i = 0; i < kFrames; ++i) {
    auto frame = round_trip(sensor, *client);
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    EXPECT_EQ(frame->header.frame_index, static_cast<uint32_t>(1 + i));
    const auto valid = valid_points(*frame);
    EXPECT_EQ(valid.size(), frame->points.size());  // invalid points are filtered by default
    ASSERT_GT(valid.size(), frame->points.size() / 2) << "frame " << i;
    ASSERT_GT(valid.size(), 1000u);
    for (const Point& p : valid) {
      ASSERT_NEAR(p.x, 10.0f, 0.05f) << "frame " << i;
      ASSERT_NEAR(p.radial_vel, 0.0f, 0.05f);
    }
  }
  TamsioFrame extra;
  EXPECT_FALSE(client->read_latest(extra));
  EXPECT_EQ(client->reader()->reads(), static_cast<uint64_t>(kFrames));
  EXPECT_EQ(client->reader()->total_dropped(), 0u);
  const auto stats = NimbarClientTestPeer::receiver(*client)->stats();
  EXPECT_EQ(stats.heartbeat_received, static_cast<uint64_t>(kFrames - 1));  // the first only starts the count
  EXPECT_EQ(stats.dsp_lost, 0u);
  EXPECT_EQ(stats.backpressure_drops, 0u);
  EXPECT_TRUE(client->is_running());
}

// A target approaching at 3 m/s from 10 m ahead of a still wall at 40 m: the
// target's points carry -3 m/s, the wall's 0.
TEST(NimbarClientEndToEnd, MovingTargetShowsItsRadialVelocity) {
  auto client = make_client(client_config(48001));
  ASSERT_TRUE(client->start().has_value());
  StreamConfig s = stream_config("moving");
  s.scene.velocity_mps = -3.0;
  SimSensor sensor(48001, s);

  auto frame = round_trip(sensor, *client);
  ASSERT_TRUE(frame.has_value());
  size_t target = 0, wall = 0;
  for (const Point& p : valid_points(*frame)) {
    if (p.range() < 20.0f) {
      ++target;
      EXPECT_NEAR(p.radial_vel, -3.0f, 0.05f);
    } else {
      ++wall;
      EXPECT_NEAR(p.radial_vel, 0.0f, 0.05f);
    }
  }
  EXPECT_GT(target, 10u);
  EXPECT_GT(wall, 100u);
}

// The default frame settings (no ramp limit): a frame ends when the next
// heartbeat arrives. With a velocity file whose reverse table adds 3 m/s, a
// still wall shows 0 m/s in the frames the sensor announces as forward and
// 3 m/s in the reverse ones; every frame carries its heartbeat's number and no
// frame or direction is ever out of step.
TEST(NimbarClientEndToEnd, DefaultFrameSettingsKeepEachFrameOnItsHeartbeat) {
  Capture capture;
  const NimbarConfig config = default_frames_with_reverse_offset(48004, "default_settings_velocity.csv");
  auto client = make_client(config);
  ASSERT_TRUE(client->start().has_value());
  StreamConfig s = stream_config("wall");
  s.first_frame = 100;  // forward, then alternating
  SimSensor sensor(48004, s);

  sensor.send_paced(*client, sensor.next_frame());
  for (uint32_t expected = 100; expected < 105; ++expected) {
    sensor.send_paced(*client, sensor.next_frame());  // its heartbeat ends the frame before
    auto frame = next_frame(*client);
    ASSERT_TRUE(frame.has_value()) << "frame " << expected;
    EXPECT_EQ(frame->header.frame_index, expected);
    const float velocity = expected % 2 == 0 ? 0.0f : 3.0f;
    const auto valid = valid_points(*frame);
    ASSERT_GT(valid.size(), 1000u);
    for (const Point& p : valid) ASSERT_NEAR(p.radial_vel, velocity, 0.05f) << "frame " << expected;
  }
  for (const auto& m : capture.messages(kBridgeTarget)) {
    EXPECT_EQ(m.find("mismatch"), std::string::npos) << m;
    EXPECT_EQ(m.find("Ramp drop"), std::string::npos) << m;
  }
}

// ---- faults in the stream ------------------------------------------------------

// Datagrams that overtake one another, one in a hundred and up to four places,
// across heartbeats too, with the default frame settings: every frame comes
// out once, under its heartbeat's number, whole, corrected with its own
// direction's table (the reverse table adds 3 m/s); nothing counts as lost or
// dropped, and the client counts as out of order what the sensor reordered.
TEST(NimbarClientFaults, ReorderedDatagramsSplitNoFrame) {
  Capture capture;
  const NimbarConfig config = default_frames_with_reverse_offset(48005, "reordered_velocity.csv");
  auto client = make_client(config);
  ASSERT_TRUE(client->start().has_value());
  StreamConfig s = stream_config("wall");
  s.first_frame = 100;
  s.faults = {.seed = 3, .reorder = 0.01, .lost_heartbeats = {}, .reorder_distance = 4,
              .reorder_across_heartbeats = true};
  SimSensor sensor(48005, s);

  // The whole stream first, so that a datagram held back across a heartbeat
  // goes out where the sensor would send it; each step ends a batch's worth
  // of datagrams after a heartbeat (which opens a batch), where no reordered
  // datagram is split from its successors.
  constexpr int kFrames = 7;
  std::vector<Datagram> all;
  std::vector<size_t> heartbeat_at;
  for (int f = 0; f < kFrames; ++f) {
    for (Datagram& d : sensor.next_frame()) {
      if (d.kind == tamsio::nimbar_sim::DatagramKind::Heartbeat) heartbeat_at.push_back(all.size());
      all.push_back(std::move(d));
    }
  }
  sensor.stream().finish(all);
  ASSERT_EQ(heartbeat_at.size(), static_cast<size_t>(kFrames));
  const std::vector<bool> whole = tamsio::test::cuts_between_whole_swaps(all);
  size_t sent = 0;
  size_t points = 0;  // in all frames
  for (int f = 1; f < kFrames; ++f) {
    const size_t end = tamsio::test::whole_step_end(whole, heartbeat_at[f] + 64, 0);
    sensor.send_paced(*client, std::vector<Datagram>(all.begin() + static_cast<std::ptrdiff_t>(sent),
                                                     all.begin() + static_cast<std::ptrdiff_t>(end)));
    sent = end;
    const uint32_t expected = 100 + f - 1;
    auto frame = next_frame(*client);
    ASSERT_TRUE(frame.has_value()) << "frame " << expected;
    EXPECT_EQ(frame->header.frame_index, expected);
    points += frame->points.size();
    const float velocity = expected % 2 == 0 ? 0.0f : 3.0f;
    const auto valid = valid_points(*frame);
    ASSERT_GT(valid.size(), 1000u);
    for (const Point& p : valid) ASSERT_NEAR(p.radial_vel, velocity, 0.05f) << "frame " << expected;
  }
  // The rest of the last frame (it stays open: no heartbeat follows).
  sensor.send_paced(*client, std::vector<Datagram>(all.begin() + static_cast<std::ptrdiff_t>(sent), all.end()));
  const auto& faults = sensor.stream().counts().faults;
  ASSERT_GT(faults.reordered, 15u);
  const tamsio::nimbar::ClientStats stats = client->stats();
  EXPECT_EQ(stats.peaks_lost, 0u);
  EXPECT_EQ(stats.ramps_dropped, 0u);
  EXPECT_EQ(stats.peaks_reordered, faults.reordered);
  EXPECT_EQ(stats.frames_published, static_cast<uint64_t>(kFrames - 1));
  EXPECT_EQ(stats.frames_skipped, 0u);
  // Only a frame's last ramp, overtaken by the next heartbeat, can miss its
  // frame: its pair is then the only one missing.
  EXPECT_LE(stats.ramps_late, 2u);
  EXPECT_EQ(points + 8 * stats.ramps_late, (kFrames - 1u) * (kRampsPerFrame / 2u) * 8u);
  for (const auto& m : capture.messages(kBridgeTarget)) {
    EXPECT_EQ(m.find("mismatch"), std::string::npos) << m;
    EXPECT_EQ(m.find("rollover"), std::string::npos) << m;
  }
}

// Datagrams held back further than the receiver's reorder window (up to 100
// places, the window waits for 64), with the default frame settings: the
// window hands them on late, and each misses only its own pair. Every frame
// comes out once, under its heartbeat's number, and nothing counts as lost.
TEST(NimbarClientFaults, DatagramsLaterThanTheWindowSplitNoFrame) {
  Capture capture;
  NimbarConfig config = client_config(48006);
  config.receiver.peaks_per_frame.reset();
  config.dsp.peaks_per_frame.reset();
  auto client = make_client(config);
  ASSERT_TRUE(client->start().has_value());
  StreamConfig s = stream_config("wall");
  s.first_frame = 100;
  s.faults = {.seed = 5, .reorder = 0.01, .lost_heartbeats = {}, .reorder_distance = 100};
  SimSensor sensor(48006, s);

  constexpr int kFrames = 9;
  std::vector<Datagram> all;
  std::vector<size_t> heartbeat_at;
  for (int f = 0; f < kFrames; ++f) {
    for (Datagram& d : sensor.next_frame()) {
      if (d.kind == tamsio::nimbar_sim::DatagramKind::Heartbeat) heartbeat_at.push_back(all.size());
      all.push_back(std::move(d));
    }
  }
  const std::vector<bool> whole = tamsio::test::cuts_between_whole_swaps(all);
  size_t sent = 0;
  size_t points = 0;
  for (int f = 1; f < kFrames; ++f) {
    // Past the heartbeat by a batch, so that the batch it opened goes out.
    const size_t end = tamsio::test::whole_step_end(whole, heartbeat_at[f] + 64, 0);
    sensor.send_paced(*client, std::vector<Datagram>(all.begin() + static_cast<std::ptrdiff_t>(sent),
                                                     all.begin() + static_cast<std::ptrdiff_t>(end)));
    sent = end;
    auto frame = next_frame(*client);
    ASSERT_TRUE(frame.has_value()) << "frame " << 100 + f - 1;
    EXPECT_EQ(frame->header.frame_index, static_cast<uint32_t>(100 + f - 1));
    points += frame->points.size();
  }
  const tamsio::nimbar::ClientStats stats = client->stats();
  EXPECT_EQ(stats.frames_published, static_cast<uint64_t>(kFrames - 1));
  EXPECT_EQ(stats.peaks_lost, 0u);
  EXPECT_EQ(stats.peaks_stray, 0u);
  // Some went beyond the window, and each of those missed only its own pair.
  EXPECT_GT(stats.ramps_late, 3u);
  EXPECT_EQ(points + 8 * stats.ramps_late, (kFrames - 1u) * (kRampsPerFrame / 2u) * 8u);
  for (const auto& m : capture.messages(kBridgeTarget)) {
    EXPECT_EQ(m.find("rollover"), std::string::npos) << m;
    EXPECT_EQ(m.find("mismatch"), std::string::npos) << m;
  }
}

// Lost peaks datagrams and a lost heartbeat: the receiver counts exactly the
// datagrams the sensor never sent, the bridge reports the missing ramps, and
// frames keep coming.
TEST(NimbarClientFaults, LostDatagramsAreCountedAndFramesKeepComing) {
  Capture capture;
  auto client = make_client(client_config(48002));
  ASSERT_TRUE(client->start().has_value());
  StreamConfig s = stream_config("wall");
  s.faults.loss = 0.02;
  s.faults.seed = 7;
  s.faults.lost_heartbeats = {2};
  SimSensor sensor(48002, s);

  constexpr int kFrames = 5;
  std::vector<uint32_t> indices;
  for (int i = 0; i < kFrames; ++i) {
    sensor.send_paced(*client, sensor.next_frame());
    TamsioFrame frame;
    // A frame whose last down-ramp was lost ends only at the next heartbeat.
    if (wait_until([&] { return client->read_latest(frame); }, 2s)) indices.push_back(frame.header.frame_index);
  }
  const auto& faults = sensor.stream().counts().faults;
  ASSERT_GT(faults.peaks_lost, 0u);
  ASSERT_EQ(faults.heartbeats_lost, 1u);
  const auto stats = NimbarClientTestPeer::receiver(*client)->stats();
  EXPECT_EQ(stats.dsp_lost, faults.peaks_lost);
  EXPECT_EQ(stats.heartbeat_lost, 1u);
  EXPECT_EQ(stats.backpressure_drops, 0u);
  EXPECT_GE(indices.size(), static_cast<size_t>(kFrames - 2));
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
  EXPECT_GT(count_messages(capture, kBridgeTarget, "Missed 1 heartbeat(s): expected frame 3, got 4"), 0u);
  EXPECT_TRUE(has_message_starting(capture, kBridgeTarget, "Ramp drop detected: "));
  EXPECT_TRUE(client->is_running());

  client->stop();
  // stats() after the stop waits for the aborted pipeline, so its figures are
  // the ones the shutdown summary logs, with no wait of the test's own.
  const tamsio::nimbar::ClientStats after = client->stats();
  EXPECT_TRUE(client->stats() == after);
  EXPECT_TRUE(count_messages(capture, kBridgeTarget, "NimbarBridge shutting down") == 1);
  constexpr const char* kReceiverTarget = "nimbar_receiver::nimbar_receiver";
  EXPECT_EQ(after.peaks_lost, faults.peaks_lost);
  EXPECT_EQ(after.heartbeats_lost, 1u);
  EXPECT_EQ(after.peaks_duplicated, 0u);
  EXPECT_EQ(logged_number(capture, kReceiverTarget, "Total received DSP messages: "), after.peaks_received);
  EXPECT_EQ(logged_number(capture, kReceiverTarget, "Total received Heartbeat messages: "), after.heartbeats_received);
  EXPECT_EQ(logged_number(capture, kReceiverTarget, "DSP dropped (UDP): "), after.peaks_lost);
  EXPECT_EQ(logged_number(capture, kReceiverTarget, "Heartbeat dropped (UDP): "), after.heartbeats_lost);
  EXPECT_EQ(logged_number(capture, kBridgeTarget, "Total received ramps: "), after.ramps_received);
  EXPECT_EQ(logged_number(capture, kBridgeTarget, "Dropped ramps detected: "), after.ramps_dropped);
  EXPECT_GT(after.ramps_dropped, 0u);
  EXPECT_EQ(logged_number(capture, "nimbar_pipeline::frame_assembler", "  Total frames assembled: "),
            after.frames_published);
  EXPECT_EQ(after.frames_read, indices.size());
}

// With the sensor's source configured, another host (127.0.0.2) sending
// garbage with a correct header and a far-off sequence number, to the group
// and to the port directly (the receiver is bound to every address, as by
// default), changes nothing: the source-specific join keeps its group traffic
// out, its datagrams to the port are dropped, counted and named once, and every
// frame arrives whole with no loss counted.
TEST(NimbarClientFaults, DatagramsFromAnotherSenderAreDroppedAndCounted) {
  Capture capture;
  NimbarConfig config = client_config(48035);
  config.receiver.multicast.bind_addr = "0.0.0.0:48035";
  config.receiver.multicast.source_addr = "127.0.0.1";
  auto client = make_client(config);
  ASSERT_TRUE(client->start().has_value());
  SimSensor sensor(48035, stream_config("wall"));
  auto to_group = tamsio::udp::UdpSender::open(tamsio::udp::MulticastSenderConfig{"127.0.0.2:0", kGroup + ":48035", 1});
  ASSERT_TRUE(to_group.has_value()) << to_group.error().message();
  auto to_port = tamsio::udp::UdpSender::open(tamsio::udp::UnicastSenderConfig{"127.0.0.2:0", "127.0.0.1:48035"});
  ASSERT_TRUE(to_port.has_value()) << to_port.error().message();
  const auto foreign = [&] { return NimbarClientTestPeer::receiver(*client)->stats().foreign_datagrams; };

  uint64_t injected = 0;
  size_t points = 0;
  for (int f = 0; f < 3; ++f) {
    const std::vector<Datagram> frame = sensor.next_frame();
    for (size_t i = 0; i < frame.size(); ++i) {
      Datagram garbage = frame[i];
      const uint16_t sequence = static_cast<uint16_t>(garbage.sequence() + 30000);
      garbage.bytes[1] = static_cast<uint8_t>(sequence);
      garbage.bytes[2] = static_cast<uint8_t>(sequence >> 8);
      std::fill(garbage.bytes.begin() + 11, garbage.bytes.begin() + garbage.size - 2, uint8_t{0x5a});
      ASSERT_TRUE(to_group->send(std::as_bytes(garbage.view())).has_value());
      ASSERT_TRUE(to_port->send(std::as_bytes(garbage.view())).has_value());
      ++injected;
      // In steps, so that no socket buffer overflows.
      if (injected % 64 == 0) {
        ASSERT_TRUE(wait_until([&] { return foreign() >= injected; })) << foreign();
      }
    }
    ASSERT_TRUE(wait_until([&] { return foreign() >= injected; })) << foreign() << " of " << injected;
    sensor.send_paced(*client, frame);
    const auto got = next_frame(*client);
    ASSERT_TRUE(got.has_value()) << "frame " << f;
    EXPECT_EQ(got->header.frame_index, static_cast<uint32_t>(f + 1));
    if (f == 0) points = got->points.size();
    EXPECT_EQ(got->points.size(), points) << "frame " << f;
  }
  EXPECT_GT(points, 0u);
  client->stop();
  const tamsio::nimbar::ClientStats stats = client->stats();
  EXPECT_EQ(stats.foreign_datagrams, injected);
  EXPECT_EQ(stats.peaks_lost, 0u);
  EXPECT_EQ(stats.heartbeats_lost, 0u);
  EXPECT_EQ(stats.peaks_duplicated, 0u);
  EXPECT_EQ(stats.undecodable, 0u);
  EXPECT_EQ(stats.ramps_dropped, 0u);
  EXPECT_EQ(count_messages(capture, "udp_base::udp_receiver",
                           "Dropping datagrams from 127.0.0.2: not the sensor's source 127.0.0.1"),
            1u);
  EXPECT_EQ(logged_number(capture, "nimbar_receiver::nimbar_receiver", "Foreign datagrams dropped: "), injected);
}

// The sensor restarts with its frame counter back at 1: the frame index
// follows the new counter.
TEST(NimbarClientFaults, SensorRestartResynchronisesTheFrameIndex) {
  Capture capture;
  auto client = make_client(client_config(48003));
  ASSERT_TRUE(client->start().has_value());
  StreamConfig s = stream_config("wall");
  s.first_frame = 40;
  s.restart_at = 3;
  s.restart_frame = 1;
  SimSensor sensor(48003, s);

  std::vector<uint32_t> indices;
  for (int i = 0; i < 6; ++i) {
    auto frame = round_trip(sensor, *client);
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    indices.push_back(frame->header.frame_index);
  }
  EXPECT_EQ(indices, (std::vector<uint32_t>{40, 41, 42, 1, 2, 3}));
  EXPECT_EQ(count_messages(capture, kBridgeTarget, "Heartbeat went backwards. Resyncing frame_index 43 -> 1"), 1u);
  // The restart is counted as such; the numbers starting again are no loss.
  const tamsio::nimbar::ClientStats stats = client->stats();
  EXPECT_EQ(stats.sensor_restarts, 1u);
  EXPECT_EQ(stats.heartbeats_lost, 0u);
  EXPECT_EQ(stats.peaks_lost, 0u);
  EXPECT_EQ(stats.peaks_stray, 0u);
  EXPECT_EQ(stats.ramps_dropped, 0u);
}

// ---- lifecycle ------------------------------------------------------------------

TEST(NimbarClientLifecycle, NeverStartedClientReadsNothingAndStopsSilently) {
  auto client = make_client(client_config(48010));
  Capture capture;
  TamsioFrame frame;
  EXPECT_FALSE(client->is_running());
  EXPECT_FALSE(client->read_latest(frame));
  EXPECT_FALSE(NimbarClientTestPeer::has_reader(*client));
  client->wait_for_shutdown();  // returns at once
  client->stop();
  client->stop();
  EXPECT_TRUE(capture.records().empty());
}

TEST(NimbarClientLifecycle, RuntimeThatCannotStartFailsCreation) {
  tamsio::rt::testing::limit_thread_starts(1);
  auto client = NimbarClient::create(client_config(48029), 2);
  tamsio::rt::testing::limit_thread_starts(SIZE_MAX);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message().rfind("Failed to build the async runtime: ", 0), 0u) << client.error().message();
}

TEST(NimbarClientLifecycle, CreationLogsTheConfigurationAndValidatesIt) {
  Capture capture;
  NimbarConfig bad = client_config(48011);
  bad.receiver.batch_size = 1;
  auto rejected = NimbarClient::create(bad, 1);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message().rfind("batch_size must be at least 2", 0), 0u);
  EXPECT_TRUE(capture.contains(Level::Info, kClientTarget, "Creating NimbarClient with config: " + bad.to_text()));
}

// Start logs, a second start is refused without touching the running
// pipeline, and stop logs its two lines once however often it is called.
TEST(NimbarClientLifecycle, StartTwiceAndStopTwice) {
  Capture capture;
  auto client = make_client(client_config(48012));
  ASSERT_TRUE(client->start().has_value());
  EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient started"), 1u);
  EXPECT_TRUE(wait_until([&] {
    return count_messages(capture, kPipelineTarget, "PointsPipeline starting (single-task mode)") == 1;
  }));
  const tamsio::rt::TaskHandle task = *NimbarClientTestPeer::pipeline_task(*client);

  auto again = client->start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Client is already running");
  EXPECT_TRUE(client->is_running());
  EXPECT_FALSE(task.is_finished());
  SimSensor sensor(48012, stream_config("wall"));
  EXPECT_TRUE(round_trip(sensor, *client).has_value());

  client->stop();
  client->stop();
  EXPECT_FALSE(client->is_running());
  EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient stopping..."), 1u);
  EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient stopped"), 1u);
  EXPECT_EQ(count_messages(capture, "nimbar_receiver::nimbar_receiver", "NimbarReceiver shutting down"), 1u);
  EXPECT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(NimbarClientTestPeer::pipeline_task(*client) == nullptr);
}

// A frame left unread in the first run is gone after the restart; the new run
// has a reader of its own and delivers its own frames.
TEST(NimbarClientLifecycle, StartStopStartGivesAFreshReader) {
  Capture capture;
  auto client = make_client(client_config(48013));
  SimSensor sensor(48013, stream_config("wall"));
  ASSERT_TRUE(client->start().has_value());
  sensor.send_paced(*client, sensor.next_frame());
  // The frame is published but left unread.
  ASSERT_TRUE(wait_until([&] { return published(*client) == 1; }));
  client->stop();

  ASSERT_TRUE(client->start().has_value());
  EXPECT_TRUE(client->is_running());
  TamsioFrame left_over;
  EXPECT_FALSE(client->read_latest(left_over));

  sensor.reset_pacing();
  auto frame = round_trip(sensor, *client);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 2u);
  EXPECT_EQ(client->reader()->reads(), 1u);
  EXPECT_EQ(client->reader()->total_dropped(), 0u);
}

// The counts are zero before the first start, live while running, kept by
// stop and set back to zero by the next start.
TEST(NimbarClientLifecycle, StatsSurviveStopAndStartAfresh) {
  Capture capture;
  auto client = make_client(client_config(48400));
  EXPECT_TRUE(client->stats() == tamsio::nimbar::ClientStats{});
  SimSensor sensor(48400, stream_config("wall"));
  ASSERT_TRUE(client->start().has_value());
  for (int i = 0; i < 3; ++i) sensor.send_paced(*client, sensor.next_frame());
  ASSERT_TRUE(wait_until([&] { return published(*client) == 3; }));
  TamsioFrame frame;
  ASSERT_TRUE(client->read_latest(frame));
  const auto running = client->stats();
  EXPECT_EQ(running.frames_published, 3u);
  EXPECT_EQ(running.frames_read, 1u);
  EXPECT_EQ(running.frames_skipped, 2u);  // "Dropped 2 frames since last read"
  EXPECT_EQ(running.peaks_lost + running.heartbeats_lost + running.ramps_dropped, 0u);
  EXPECT_EQ(running.ramps_received, 3u * kRampsPerFrame - 1);  // every ramp after the first

  client->stop();
  const auto stopped = client->stats();
  EXPECT_EQ(stopped.frames_published, 3u);
  EXPECT_EQ(stopped.frames_skipped, 2u);
  EXPECT_GE(stopped.peaks_received, running.peaks_received);
  EXPECT_EQ(stopped.heartbeats_received, 2u);

  ASSERT_TRUE(client->start().has_value());
  EXPECT_TRUE(client->stats() == tamsio::nimbar::ClientStats{});
  client->stop();
}

// A caller waiting for a frame wakes when one is published, when the client
// stops (from another thread) and when its deadline passes; a frame left
// unread before the stop is still there for it.
TEST(NimbarClientLifecycle, WaitForFrameWakesOnPublishStopAndDeadline) {
  Capture capture;
  auto client = make_client(client_config(48401));
  EXPECT_FALSE(client->wait_for_frame(std::nullopt));  // never started: at once
  SimSensor sensor(48401, stream_config("wall"));
  ASSERT_TRUE(client->start().has_value());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->wait_for_frame(before + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

  std::thread sender([&] { sensor.send_paced(*client, sensor.next_frame()); });
  EXPECT_TRUE(client->wait_for_frame(std::chrono::steady_clock::now() + 10s));
  sender.join();
  TamsioFrame frame;
  ASSERT_TRUE(client->read_latest(frame));

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    client->stop();
  });
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->wait_for_frame(std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, 5s);
  stopper.join();
  EXPECT_FALSE(client->wait_for_frame(std::nullopt));  // stopped: at once
}

// A frame published before stop can still be read once after it.
TEST(NimbarClientLifecycle, FrameFinishedBeforeStopIsReadOnceAfterIt) {
  Capture capture;
  auto client = make_client(client_config(48014));
  SimSensor sensor(48014, stream_config("wall"));
  ASSERT_TRUE(client->start().has_value());
  sensor.send_paced(*client, sensor.next_frame());
  ASSERT_TRUE(wait_until([&] { return published(*client) == 1; }));
  client->stop();
  TamsioFrame frame;
  EXPECT_TRUE(client->read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 1u);
  EXPECT_FALSE(client->read_latest(frame));
}

// Frames the caller did not collect are counted at the next read.
TEST(NimbarClientLifecycle, SlowReaderSeesTheNewestFrameAndTheDropCount) {
  Capture capture;
  auto client = make_client(client_config(48015));
  SimSensor sensor(48015, stream_config("wall"));
  ASSERT_TRUE(client->start().has_value());
  for (int i = 0; i < 3; ++i) sensor.send_paced(*client, sensor.next_frame());
  ASSERT_TRUE(wait_until([&] { return published(*client) == 3; }));
  TamsioFrame frame;
  ASSERT_TRUE(client->read_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 3u);
  EXPECT_TRUE(capture.contains(Level::Warn, "nimbar_pipeline::frame_assembler", "Dropped 2 frames since last read"));
}

// Releasing a running client stops it, ends every task, closes its sockets,
// joins its threads and gives the signals back.
TEST(NimbarClientLifecycle, ReleaseWhileRunning) {
  const int fds_before = tamsio::test::open_fd_count();
  const struct sigaction sigint_before = tamsio::shutdown_handler::testing::installed(SIGINT);
  Capture capture;
  tamsio::rt::TaskHandle task;
  {
    auto client = make_client(client_config(48016));
    ASSERT_TRUE(client->start().has_value());
    ASSERT_TRUE(client->start().error().message() == "Client is already running");
    task = *NimbarClientTestPeer::pipeline_task(*client);
    EXPECT_NE(tamsio::test::open_fd_count(), fds_before);
  }
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient stopped"), 1u);
  EXPECT_EQ(count_messages(capture, "nimbar_pipeline::frame_assembler", "FrameAssembler shutting down"), 1u);
  EXPECT_EQ(tamsio::test::open_fd_count(), fds_before);
  EXPECT_EQ(tamsio::shutdown_handler::testing::installed(SIGINT).sa_handler, sigint_before.sa_handler);
}

// Start/stop cycles leave one shutdown listener, not one per start: the
// signal registrations and descriptors stay as after the first start.
TEST(NimbarClientLifecycle, StartStopCyclesKeepOneShutdownListener) {
  auto client = make_client(client_config(48019));
  ASSERT_TRUE(client->start().has_value());
  client->stop();
  ASSERT_TRUE(wait_until([] { return tamsio::shutdown_handler::subscription_count(SIGINT) == 1; }));
  const int fds = tamsio::test::open_fd_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->start().has_value());
    client->stop();
  }
  EXPECT_TRUE(wait_until([&] {
    return tamsio::shutdown_handler::subscription_count(SIGINT) == 1 && tamsio::test::open_fd_count() <= fds;
  })) << tamsio::shutdown_handler::subscription_count(SIGINT) << " listeners, " << tamsio::test::open_fd_count()
      << " descriptors (" << fds << " before)";
  client.reset();
  EXPECT_EQ(tamsio::shutdown_handler::subscription_count(SIGINT), 0);
}

// stop() returns once the run's sockets are closed: right after every stop of
// a start/stop storm the process holds no more descriptors than after the
// first cycle (the shutdown listener of the latest start stays).
TEST(NimbarClientLifecycle, StopReturnsWithTheRunsSocketsClosed) {
  NimbarConfig config = client_config(48033);
  config.mirror.enabled = true;
  config.mirror.group_addr = "239.255.48.9:48034";
  config.mirror.bind_addr = "127.0.0.1:0";
  auto client = make_client(config);
  ASSERT_TRUE(client->start().has_value());
  client->stop();
  const int fds = tamsio::test::open_fd_count();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(client->start().has_value());
    client->stop();
    ASSERT_LE(tamsio::test::open_fd_count(), fds) << "after cycle " << i;
  }
}

// Starts that fail, before the pipeline task is launched (a missing velocity
// file, an IPv6 mirror group) and after it (a receiver that cannot open its
// socket), leave no pipeline task behind: the client does not run, and the
// next start fails for the same reason again, not as already running.
TEST(NimbarClientLifecycle, FailedStartLeavesTheClientStartable) {
  struct Case {
    const char* name;
    std::function<void(NimbarConfig&)> change;
    std::string error_start;
    std::string logged;  // an info message of the client logged before the failure, if any
  };
  const std::string missing = "/nonexistent/tamsio/vel_corr.csv";
  const std::vector<Case> cases = {
      {"missing velocity file", [&](NimbarConfig& c) { c.dsp.vel_corr_file = missing; },
       "No such file or directory", "Loading velocity correction from: " + missing},
      {"IPv6 mirror group",
       [](NimbarConfig& c) {
         c.mirror.enabled = true;
         c.mirror.group_addr = "[ff02::1]:5555";
       },
       "Multicast requires IPv4 address", "  Mirror group: [ff02::1]:5555"},
      {"receiver cannot open", [](NimbarConfig& c) { c.receiver.multicast.interface_addr = "not-an-address"; }, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    NimbarConfig config = client_config(48017);
    c.change(config);
    auto client = make_client(config);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto started = client->start();
      ASSERT_FALSE(started.has_value());
      EXPECT_NE(started.error().message(), "Client is already running");
      if (!c.error_start.empty()) {
        EXPECT_EQ(started.error().message().rfind(c.error_start, 0), 0u) << started.error().message();
      }
      EXPECT_FALSE(client->is_running());
      EXPECT_EQ(NimbarClientTestPeer::pipeline_task(*client), nullptr);
      EXPECT_EQ(NimbarClientTestPeer::receiver(*client), nullptr);
      EXPECT_FALSE(NimbarClientTestPeer::has_reader(*client));
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(count_messages(capture, kClientTarget, c.logged), 2u);
    }
    EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient started"), 0u);
    client->stop();
    EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient stopping..."), 0u);
  }
}

// A sender that never pauses: each stop still takes effect at once (nothing
// is received or mirrored once stop has returned and a short grace has
// passed), and releasing a client in the middle of the stream is quick.
TEST(NimbarClientLifecycle, StopAndReleaseWhileTheSensorNeverPauses) {
  using Clock = std::chrono::steady_clock;
  const std::string mirror_group = "239.255.48.9";
  NimbarConfig config = client_config(48030);
  config.mirror.enabled = true;
  config.mirror.group_addr = mirror_group + ":48031";
  auto mirrored = tamsio::udp::UdpReceiver::open(
      tamsio::udp::MulticastReceiverConfig{mirror_group + ":48031", mirror_group, "127.0.0.1", std::nullopt});
  ASSERT_TRUE(mirrored.has_value());
  auto count_mirrored = [&] {
    size_t n = 0;
    std::byte buf[512];
    while (::recv(mirrored->native_handle(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  };

  std::atomic<bool> streaming{true};
  std::thread sensor([&] {
    SimSensor sim(48030, stream_config("wall"));
    while (streaming) {
      for (const auto& d : sim.next_frame()) {
        if (!streaming) break;
        sim.send(d);
      }
    }
  });

  auto client = make_client(config);
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(client->start().has_value());
    ASSERT_TRUE(wait_until([&] { return received(*client) > 100; }));
    const tamsio::rt::TaskHandle receive_task = NimbarClientTestPeer::receiver(*client)->task();
    const auto stop_at = Clock::now();
    client->stop();
    // The receive task ends at its next suspension point (or at its next
    // flush, finding the pipeline gone), well within the bound even under the
    // sanitizers on a loaded host.
    ASSERT_TRUE(receive_task.wait_for(2s));
    EXPECT_LT(Clock::now() - stop_at, 500ms);
    EXPECT_EQ(receive_task.failure(), std::nullopt);
    std::this_thread::sleep_for(20ms);  // grace: datagrams already on their way settle
    (void)count_mirrored();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_mirrored(), 0u) << "mirrored after stop";
  }
  ASSERT_TRUE(client->start().has_value());
  ASSERT_TRUE(wait_until([&] { return received(*client) > 100; }));
  const auto before = Clock::now();
  client.reset();
  EXPECT_LT(Clock::now() - before, 500ms);
  streaming = false;
  sensor.join();
}

// The interpolator's settings are logged when it is configured, and only then.
TEST(NimbarClientLifecycle, InterpolatorSettingsAreLogged) {
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    Capture capture;
    NimbarConfig config = client_config(48018);
    if (configured) config.elevation_interp.missing_elevations = {2, 4};
    auto client = make_client(config);
    ASSERT_TRUE(client->start().has_value());
    const std::vector<std::string> expected = {"  Elevation interpolator:", "    Missing elevations: [2, 4]",
                                               "    Range threshold: 5 m", "    Doppler threshold: 0.25 m/s"};
    for (const std::string& line : expected) {
      EXPECT_EQ(count_messages(capture, kClientTarget, line), configured ? 1u : 0u) << line;
    }
  }
}

// ---- shutdown signals ---------------------------------------------------------

// A real SIGINT while the client runs: is_running turns false, the pipeline
// task ends by itself within about 100 ms, start is refused until stop, and a
// second SIGINT reaches the handler that was installed before.
TEST(NimbarClientShutdown, SigintEndsThePipelineAndTheNextOneGoesToThePreviousHandler) {
  using namespace tamsio::shutdown_handler::testing;
  CountingHandlers previous({SIGINT});
  Capture capture;
  auto client = make_client(client_config(48020));
  ASSERT_TRUE(client->start().has_value());
  const tamsio::rt::TaskHandle task = *NimbarClientTestPeer::pipeline_task(*client);
  ASSERT_TRUE(client->is_running());
  // The listener registers for the signals once its task first runs.
  ASSERT_TRUE(wait_until([] { return tamsio::shutdown_handler::subscription_count(SIGINT) == 1; }));

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(wait_until([&] { return !client->is_running(); }, 5s));
  client->wait_for_shutdown();  // returns at once now
  EXPECT_TRUE(task.wait_for(2s));
  EXPECT_FALSE(task.was_aborted());
  EXPECT_EQ(count_messages(capture, kPipelineTarget, "Pipeline shutdown signal received"), 1u);
  EXPECT_EQ(count_messages(capture, "shutdown_handler", "\nReceived Ctrl+C"), 1u);
  EXPECT_EQ(g_caught[SIGINT].load(), 0);

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(wait_until([&] { return g_caught[SIGINT].load() == 1; }, 5s));
  EXPECT_EQ(count_messages(capture, "shutdown_handler", "\nReceived Ctrl+C"), 1u);

  auto refused = client->start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Client is already running");
  client->stop();
  EXPECT_EQ(count_messages(capture, kClientTarget, "NimbarClient stopped"), 1u);
  ASSERT_TRUE(client->start().has_value());
  EXPECT_TRUE(client->is_running());
}

// The listener's registrations are in place when start returns, even when no
// worker thread has run the listener task yet: a Ctrl+C right after start is
// the client's, never the previous handler's.
TEST(NimbarClientShutdown, SignalRightAfterStartIsTheClients) {
  using namespace tamsio::shutdown_handler::testing;
  CountingHandlers previous({SIGINT});
  Capture capture;
  auto made = NimbarClient::create(client_config(48022), 1);
  ASSERT_TRUE(made.has_value());
  auto& client = *made;
  // Occupy the only worker thread until the signal has been raised.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  NimbarClientTestPeer::runtime(*client).spawn([](std::shared_future<void> gate, std::atomic<bool>& flag) -> tamsio::rt::Task<void> {
    flag = true;
    gate.wait();
    co_return;
  }(released, blocked));
  ASSERT_TRUE(wait_until([&] { return blocked.load(); }));

  ASSERT_TRUE(client->start().has_value());
  EXPECT_EQ(tamsio::shutdown_handler::subscription_count(SIGINT), 1);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return !client->is_running(); }, 5s));
  EXPECT_EQ(count_messages(capture, "shutdown_handler", "\nReceived Ctrl+C"), 1u);
  EXPECT_EQ(g_caught[SIGINT].load(), 0);
  client->stop();
}

// wait_for_shutdown returns once a signal arrives.
TEST(NimbarClientShutdown, WaitForShutdownReturnsOnSignal) {
  using namespace tamsio::shutdown_handler::testing;
  CountingHandlers previous({SIGTERM});
  auto client = make_client(client_config(48021));
  ASSERT_TRUE(client->start().has_value());
  ASSERT_TRUE(wait_until([] { return tamsio::shutdown_handler::subscription_count(SIGTERM) == 1; }));
  std::thread signaller([] {
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), SIGTERM);
  });
  client->wait_for_shutdown();
  signaller.join();
  EXPECT_FALSE(client->is_running());
  EXPECT_EQ(g_caught[SIGTERM].load(), 0);
}
