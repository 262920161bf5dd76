// The point-stream client fed by real point-group datagrams over loopback:
// frames from frame indices, the noise filter's delay, points kept or left
// out, frame times, sequence gaps, collection, messages it ignores, creation
// errors and the shutdown summary. Ports 48900-48919 and 48926-48928.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "points_client/points_client_fixture.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"

namespace tamsio::points::test {
namespace {

using log::Level;

// A collected frame as text: "<index>:<points>:s<serial of its header's group>", or "-".
std::string collect(PointsClient& client) {
  auto frame = client.copy_latest();
  if (!frame) return "-";
  return std::to_string(frame->header.frame_index) + ":" + std::to_string(frame->points.size()) + ":s" +
         std::to_string(frame->header.device_serial);
}

struct Script {
  const char* name;
  int port;
  bool spn;
  bool filter_points;
  std::vector<uint32_t> frame_indices;  // one group each, serials 0, 1, 2, ...
  std::vector<std::string> collected;   // what a collection gives after each group
};

class FrameScript : public PointsClientTest, public ::testing::WithParamInterface<Script> {};

TEST_P(FrameScript, FramesFollowTheFrameIndex) {
  const Script& s = GetParam();
  const int port = s.port;
  auto client = unicast(port, {.filter_points = s.filter_points}, s.spn);
  ASSERT_TRUE(client);
  Feeder feed(*client, local(port));
  ASSERT_EQ(s.frame_indices.size(), s.collected.size());
  for (size_t i = 0; i < s.frame_indices.size(); ++i) {
    PointGroup g = wall_group(s.frame_indices[i], static_cast<uint32_t>(i), static_cast<uint16_t>(i));
    g.points[7].drop_reason = 2;  // one invalid point in block0
    g.points[31].drop_reason = 9;  // and one in block3
    feed.send(g);
    feed.sync();
    EXPECT_EQ(collect(*client), s.collected[i]) << "after group " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PointsClient, FrameScript,
    ::testing::Values(
        // The first frame is thrown away; a frame is published when the first
        // group of the next one arrives, with the header of its own first group.
        Script{"FirstFrameThrownAway", 48914, false, false, {5, 5, 5, 6, 6, 7, 8},
               {"-", "-", "-", "-", "-", "6:64:s3", "7:32:s5"}},
        // Every change is a boundary, backwards too.
        Script{"BackAndForth", 48915, false, false, {8, 9, 8, 9}, {"-", "-", "9:32:s1", "8:32:s2"}},
        // Only valid points enter the frame.
        Script{"FilterPoints", 48916, false, true, {1, 2, 2, 3}, {"-", "-", "-", "2:60:s1"}},
        // The noise filter delays everything by one group.
        Script{"NoiseFilterDelay", 48917, true, false, {5, 5, 5, 6, 6, 7, 7, 8},
               {"-", "-", "-", "-", "-", "-", "6:64:s3", "-"}},
        Script{"NoiseFilterAndFilterPoints", 48900, true, true, {1, 2, 2, 3, 3}, {"-", "-", "-", "-", "2:60:s1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PointsClientTest, PublishedFrameHeader) {
  const int port = 48901;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  PointGroup g = wall_group(41, 0, 77);
  g.header.device_type = DeviceType::Qrl;
  g.header.firmware_version = Version{VersionKind::Firmware, VersionStage::Beta, 1, 2, 3};
  g.header.hdl_version = Version{VersionKind::HDL, VersionStage::Rc, 4, 5, 6};
  g.header.api_version = Version{VersionKind::API, VersionStage::Release, 9, 9, 9};
  g.header.proto_version = Version{VersionKind::Proto, VersionStage::Release, 0, 2, 7};
  feed.send(wall_group(40, 0));
  feed.send(g);
  feed.send(wall_group(42, 1));
  feed.sync();
  auto frame = client->copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 41u);
  EXPECT_EQ(frame->header.message_type, MessageType::TamsioFrame);
  EXPECT_EQ(frame->header.device_type, DeviceType::Qrl);
  EXPECT_EQ(frame->header.device_serial, 77);
  EXPECT_EQ(frame->header.proto_version, g.header.proto_version);
  EXPECT_EQ(frame->header.api_version, kInterfaceVersion);
  EXPECT_EQ(frame->header.firmware_version, g.header.firmware_version);
  EXPECT_EQ(frame->header.hdl_version, g.header.hdl_version);
  EXPECT_TRUE(frame->config.empty());
  ASSERT_EQ(frame->points.size(), kPointsPerGroup);
  for (size_t i = 0; i < kPointsPerGroup; ++i) EXPECT_EQ(frame->points[i], g.points[i]);
}

TEST_F(PointsClientTest, IncompatibleProtoVersionIsLoggedAtEachBoundaryAndUsed) {
  log::Capture capture;
  const int port = 48902;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  for (uint32_t f = 1; f <= 3; ++f) {
    PointGroup g = wall_group(f, f);
    g.header.proto_version = Version{VersionKind::Proto, VersionStage::Dev, 1, 0, 0};
    feed.send(g);
  }
  feed.sync();
  EXPECT_EQ(collect(*client), "2:32:s0");
  std::vector<std::string> expected(2, "Received incompatible proto version 1.0.0-dev to API proto version 0.2.2");
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), expected);
}

TEST_F(PointsClientTest, FrameTimeFromTheGroups) {
  const int port = 48903;
  // Without the noise filter the frame's time is that of the group that opens it.
  auto client = unicast(port, {.filter_points = false, .use_msg_stamps = true});
  Feeder feed(*client, local(port));
  auto stamped = [](uint32_t frame, int64_t seconds, int32_t nanoseconds) {
    PointGroup g = wall_group(frame, frame);
    g.header.timestamp_seconds = seconds;
    g.header.timestamp_nanoseconds = nanoseconds;
    return g;
  };
  feed.send(stamped(1, 100, 0));
  feed.send(stamped(2, 200, 1'500'000'000));  // whole seconds move out of the nanoseconds
  feed.send(stamped(2, 250, 0));
  feed.send(stamped(3, 300, -1));             // and so do negative nanoseconds
  feed.sync();
  auto frame = client->copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 2u);
  EXPECT_EQ(frame->header.timestamp_seconds, 201);
  EXPECT_EQ(frame->header.timestamp_nanoseconds, 500'000'000);
  feed.send(stamped(4, INT64_MAX, 2'000'000'000));  // saturates instead of wrapping
  feed.send(stamped(5, 0, 0));
  feed.sync();
  frame = client->copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 4u);
  EXPECT_EQ(frame->header.timestamp_seconds, INT64_MAX);
  EXPECT_EQ(frame->header.timestamp_nanoseconds, 999'999'999);
  feed.send(stamped(6, 0, 0));
  feed.sync();
  frame = client->copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 5u);
  EXPECT_EQ(frame->header.timestamp_seconds, 0);
  client.reset();

  // With the noise filter, the frame's group comes out one group later, and
  // the time is that of the group decoded then.
  client = unicast(port + 1, {.filter_points = false, .use_msg_stamps = true}, true);
  Feeder delayed(*client, local(port + 1));
  for (uint32_t i = 0; i < 5; ++i) delayed.send(stamped(i < 1 ? 1 : i < 3 ? 2 : 3, 1000 + i, static_cast<int32_t>(i)));
  delayed.sync();
  frame = client->copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 2u);
  EXPECT_EQ(frame->header.timestamp_seconds, 1002);
  EXPECT_EQ(frame->header.timestamp_nanoseconds, 2);
  EXPECT_EQ(frame->points.size(), 64u);
}

TEST_F(PointsClientTest, FrameTimeFromTheHostClock) {
  for (bool spn : {false, true}) {
    const int port = 48905 + (spn ? 1 : 0);
    auto client = unicast(port, {.filter_points = false}, spn);
    Feeder feed(*client, local(port));
    PointGroup g = wall_group(1, 0);
    g.header.timestamp_seconds = 5;  // not used
    feed.send(g);
    if (spn) feed.send(wall_group(1, 1));
    const auto before = std::chrono::system_clock::now();
    feed.send(wall_group(2, 2));
    if (spn) feed.send(wall_group(2, 3));
    feed.sync();
    feed.send(wall_group(3, 4));
    if (spn) feed.send(wall_group(3, 5));
    feed.sync();
    const auto after = std::chrono::system_clock::now();
    auto frame = client->copy_latest();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.frame_index, 2u);
    const auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(frame->header.timestamp_seconds) +
        std::chrono::nanoseconds(frame->header.timestamp_nanoseconds)));
    EXPECT_LE(before - std::chrono::milliseconds(1), t);
    EXPECT_LE(t, after);
  }
}

TEST_F(PointsClientTest, SequenceGapsAndTheWrap) {
  log::Capture capture;
  const int port = 48907;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  for (uint32_t s : {10u, 11u, 15u, 12u, 13u, 13u, 0u}) feed.send(wall_group(1, s));
  feed.sync();
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), std::vector<std::string>{"Dropped 3 PointGroup messages (3 total)"});
  EXPECT_EQ(client->stats().point_groups_dropped, 3u);
  capture.clear();
  for (uint32_t s : {4294967294u, 4294967295u, 0u, 3u}) feed.send(wall_group(1, s));
  feed.sync();
  const std::vector<std::string> expected{"Dropped 4294967293 PointGroup messages (4294967296 total)",
                                          "Dropped 2 PointGroup messages (4294967298 total)"};
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), expected);
  const PointsClientStats stats = client->stats();
  EXPECT_EQ(stats.point_groups_dropped, 4294967298u);
  EXPECT_EQ(stats.point_groups_received, 11u);
}

TEST_F(PointsClientTest, ArrivalTimingWhenTracked) {
  const int port = 48926;
  // Host times: every latency is 0; intervals from the second group on.
  auto client = unicast(port, {.filter_points = false, .track_timing = true});
  Feeder feed(*client, local(port));
  for (uint32_t s = 0; s < 3; ++s) feed.send(wall_group(1, s));
  feed.sync();
  EXPECT_EQ(client->timing().name(), "PointsClient - PointGroup stream");
  EXPECT_EQ(client->timing().latency().bin_count(), 25u);  // 0 to 5,000 us in bins of 200
  EXPECT_EQ(client->timing().interval().bin_count(), 20u);  // 0 to 500 us in bins of 25
  EXPECT_EQ(client->timing().latency().count(), 3u);
  EXPECT_EQ(client->timing().latency().sum(), 0u);
  EXPECT_EQ(client->timing().interval().count(), 2u);
  client.reset();

  // The groups' own times: one second old lands above the range; a time
  // ahead of the host's records no latency at all.
  client = unicast(port + 1, {.filter_points = false, .use_msg_stamps = true, .track_timing = true});
  Feeder stamped(*client, local(port + 1));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  PointGroup old = wall_group(1, 0);
  old.header.timestamp_seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count() - 1;
  PointGroup ahead = wall_group(1, 1);
  ahead.header.timestamp_seconds = old.header.timestamp_seconds + 3600;
  stamped.send(old);
  stamped.send(ahead);
  stamped.sync();
  EXPECT_EQ(client->timing().latency().count(), 1u);
  EXPECT_EQ(client->timing().latency().above(), 1u);
  EXPECT_GE(client->timing().latency().smallest(), 1'000'000u);

  // Untracked: nothing is recorded.
  client = unicast(port + 2, {.filter_points = false});
  Feeder quiet(*client, local(port + 2));
  quiet.send(wall_group(1, 0));
  quiet.sync();
  EXPECT_FALSE(client->timing().enabled());
  EXPECT_EQ(client->timing().latency().count(), 0u);
  EXPECT_EQ(client->timing().interval().count(), 0u);
}

TEST_F(PointsClientTest, CollectionHandsEachFrameOutOnce) {
  log::Capture capture;
  const int port = 48908;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  for (uint32_t f = 1; f <= 3; ++f) feed.send(wall_group(f, f));
  feed.sync();

  // Too small a buffer: nothing, a warning, and the frame stays.
  std::vector<uint8_t> small(16, 0xEE);
  EXPECT_FALSE(client->move_latest_into(small).has_value());
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), std::vector<std::string>{"Failed to serialize frame: Buffer too small"});
  EXPECT_EQ(small, std::vector<uint8_t>(16, 0xEE));
  std::vector<uint8_t> big(1 << 16);
  auto written = client->move_latest_into(big);
  ASSERT_TRUE(written.has_value());
  auto decoded = decode_frame(std::span<const uint8_t>(big.data(), *written));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header.frame_index, 2u);
  EXPECT_EQ(decoded->points.size(), 32u);
  EXPECT_EQ(*written, encode_frame(*decoded)->size());
  // A second collection without a publish: nothing, no counter moves.
  EXPECT_FALSE(client->move_latest_into(big).has_value());
  EXPECT_FALSE(client->copy_latest().has_value());
  PointsClientStats stats = client->stats();
  EXPECT_EQ(stats.frames_read, 1u);
  EXPECT_EQ(stats.frames_dropped, 0u);

  // Three frames published between two collections: the newest comes out.
  capture.clear();
  for (uint32_t f = 4; f <= 6; ++f) feed.send(wall_group(f, f));
  feed.sync();
  EXPECT_EQ(collect(*client), "5:32:s0");
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), std::vector<std::string>{"Dropped 2 frames since last read"});
  stats = client->stats();
  EXPECT_EQ(stats.frames_read, 2u);
  EXPECT_EQ(stats.frames_dropped, 2u);

  capture.clear();
  client.reset();
  const std::vector<std::string> summary{"PointsClient shutting down", "Total processed frames: 2",
                                         "Total processed point groups: 6", "Dropped frames: 2 [50.000000000%]",
                                         "No dropped point groups"};
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), summary);
  EXPECT_TRUE(capture.contains(Level::Warn, kPointsClientLogTarget, "Dropped frames: 2 [50.000000000%]"));
}

TEST_F(PointsClientTest, ShutdownSummaryOfAnIdleClient) {
  log::Capture capture;
  unicast(48909).reset();
  const std::vector<std::string> summary{"PointsClient shutting down", "Total processed frames: 0",
                                         "Total processed point groups: 0", "No dropped frames",
                                         "No dropped point groups"};
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), summary);
  for (const auto& r : capture.records()) {
    if (r.target == kPointsClientLogTarget) {
      EXPECT_EQ(r.level, Level::Info) << r.message;
    }
  }
}

TEST_F(PointsClientTest, ShutdownSummaryWithLostGroupsAndFrames) {
  log::Capture capture;
  const int port = 48910;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  for (uint32_t f = 1; f <= 4; ++f) feed.send(wall_group(f, f == 4 ? 10 : f));
  feed.sync();
  EXPECT_EQ(collect(*client), "3:32:s0");
  capture.clear();
  client.reset();
  EXPECT_TRUE(capture.contains(Level::Warn, kPointsClientLogTarget, "Dropped frames: 1 [50.000000000%]"));
  EXPECT_TRUE(capture.contains(Level::Warn, kPointsClientLogTarget, "Dropped point groups: 6 [60.000000000%]"));
}

TEST_F(PointsClientTest, MessagesOfOtherKindsAreIgnoredSilently) {
  log::Capture capture;
  const int port = 48911;
  auto client = unicast(port);
  Feeder feed(*client, local(port));
  feed.send(wall_group(1, 1));
  feed.send(wall_group(2, 2));
  // A frame message: without points it decodes and is dropped for its type;
  // with points its point list cannot be read as a group and it does not decode.
  TamsioFrame empty;
  empty.header.message_type = MessageType::TamsioFrame;
  empty.header.frame_index = 9;
  feed.send_bytes(*encode_frame(empty));
  TestFrameSpec spec;
  spec.frame_index = 9;
  spec.elevations = 2;
  spec.azimuths = 2;
  feed.send_junk(*encode_frame(make_test_frame(spec)));
  // A group that says it is a heartbeat, with a sequence far ahead.
  PointGroup heartbeat = wall_group(9, 100);
  heartbeat.header.message_type = MessageType::Heartbeat;
  feed.send(heartbeat);
  feed.send(wall_group(2, 3));
  feed.send(wall_group(3, 4));
  feed.sync();
  EXPECT_EQ(collect(*client), "2:64:s0");
  const PointsClientStats stats = client->stats();
  EXPECT_EQ(stats.point_groups_received, 4u);
  EXPECT_EQ(stats.point_groups_dropped, 0u);
  EXPECT_TRUE(capture.messages(kPointsClientLogTarget).empty());
}

// A stream whose frame index never changes cannot grow a frame without bound:
// the frame keeps its first points up to the limit, says so once, and the
// next frame starts afresh.
TEST(PointGroupAssembler, FrameHoldsAtMostItsLimit) {
  log::Capture capture;
  auto shared = std::make_shared<PointsClientShared>(false);
  PointGroupAssembler assembler(PointsClientOptions{.filter_points = false}, std::nullopt, shared, 40);
  const auto now = std::chrono::system_clock::now();
  const auto now_monotonic = std::chrono::steady_clock::now();
  auto feed = [&](uint32_t frame, uint32_t sequence) {
    assembler.handle(encoded(wall_group(frame, sequence)), false, now, now_monotonic);
  };
  uint32_t sequence = 0;
  for (int i = 0; i < 3; ++i) feed(1, sequence++);
  for (int i = 0; i < 3; ++i) feed(2, sequence++);
  EXPECT_EQ(assembler.pending_points(), 40u);
  feed(3, sequence++);
  auto frame = shared->latest.copy_latest();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.frame_index, 2u);
  ASSERT_EQ(frame->points.size(), 40u);
  EXPECT_EQ(frame->points[39].point_index, 7u);  // the second group's eighth point
  EXPECT_EQ(assembler.pending_points(), 32u);
  const std::vector<std::string> expected{
      "Frame 1 reached 40 points, the most a frame holds; its further points are discarded",
      "Frame 2 reached 40 points, the most a frame holds; its further points are discarded"};
  EXPECT_EQ(capture.messages(kPointsClientLogTarget), expected);
  // A cut datagram is counted, never decoded, however whole its bytes are.
  assembler.handle(encoded(wall_group(4, sequence++)), true, now, now_monotonic);
  EXPECT_EQ(shared->undecodable.load(), 1u);
  EXPECT_EQ(shared->point_groups_received.load(), 7u);
}

TEST_F(PointsClientTest, CreationErrors) {
  auto open = [&](const udp::UdpReceiverConfig& config) {
    return PointsClient::create(runtime_, config, PointsClientOptions{}, std::nullopt);
  };
  auto bad_group = open(udp::MulticastReceiverConfig{"0.0.0.0:48912", "224.0.0.1:5678", "127.0.0.1", std::nullopt});
  ASSERT_FALSE(bad_group.has_value());
  EXPECT_EQ(bad_group.error().message(), "invalid IPv4 address syntax");
  auto bad_bind = open(udp::UnicastReceiverConfig{"127.0.0.1:no-port", std::nullopt});
  ASSERT_FALSE(bad_bind.has_value());

  auto first = unicast(48913);
  ASSERT_TRUE(first);
  auto taken = open(udp::UnicastReceiverConfig{local(48913), std::nullopt});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "Address already in use");
}

}  // namespace
}  // namespace tamsio::points::test
