// The C face of the sensor client, driven in-process so that what it wrote
// into the caller's buffer can be decoded with the schema. Ports 48100-48139.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_test_support.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_client/cbind/client_handle.hpp"
#include "nimbar_client/cbind/config_handle.hpp"
#include "tamsio_api.h"
#include "tamsio_proto/frame_codec.hpp"

using tamsio::kClientCppLogTarget;

using namespace client_test;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

NimbarConfigHandle* config_handle(int port) {
  NimbarConfigHandle* c = nimbar_config_new();
  c->config = client_config(port);
  return c;
}

}  // namespace

TEST(NimbarClientC, NullHandlesAreHarmless) {
  Capture capture;
  EXPECT_EQ(nimbar_client_new(nullptr), nullptr);
  EXPECT_TRUE(capture.contains(Level::Error, kClientCppLogTarget, "nimbar_client_new: null config"));
  capture.clear();
  EXPECT_FALSE(nimbar_client_start(nullptr));
  nimbar_client_stop(nullptr);
  EXPECT_FALSE(nimbar_client_is_running(nullptr));
  uint8_t buffer[16];
  EXPECT_EQ(nimbar_client_copy_latest_into(nullptr, buffer, sizeof buffer), -1);
  nimbar_client_free(nullptr);
  EXPECT_TRUE(capture.records().empty());

  NimbarConfigHandle* config = config_handle(48100);
  NimbarClientHandle* client = nimbar_client_new(config);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(nimbar_client_copy_latest_into(client, nullptr, 16), -1);
  EXPECT_EQ(nimbar_client_copy_latest_into(client, buffer, sizeof buffer), 0);  // never started
  nimbar_client_free(client);
  nimbar_config_free(config);
}

// The client keeps its own copy: the configuration handle may be freed at once.
// An invalid configuration gives NULL and the handle stays usable.
TEST(NimbarClientC, NewCopiesAndValidatesTheConfiguration) {
  Capture capture;
  NimbarConfigHandle* config = config_handle(48101);
  nimbar_config_set_batch_size(config, 1);
  EXPECT_EQ(nimbar_client_new(config), nullptr);
  EXPECT_TRUE(capture.contains(
      Level::Error, kClientCppLogTarget,
      "nimbar_client_new: batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"));
  EXPECT_EQ(std::string(tamsio_last_error()),
            "nimbar_client_new: batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1");
  nimbar_config_set_batch_size(config, 32);
  NimbarClientHandle* client = nimbar_client_new(config);
  ASSERT_NE(client, nullptr);
  nimbar_config_free(config);
  EXPECT_TRUE(nimbar_client_start(client));
  EXPECT_TRUE(nimbar_client_is_running(client));
  EXPECT_FALSE(nimbar_client_start(client));
  EXPECT_TRUE(capture.contains(Level::Error, kClientCppLogTarget, "nimbar_client_start: Client is already running"));
  EXPECT_EQ(std::string(tamsio_last_error()), "nimbar_client_start: Client is already running");
  EXPECT_TRUE(nimbar_client_is_running(client));  // a success leaves the text alone
  EXPECT_EQ(std::string(tamsio_last_error()), "nimbar_client_start: Client is already running");
  nimbar_client_stop(client);
  nimbar_client_stop(client);
  EXPECT_FALSE(nimbar_client_is_running(client));
  nimbar_client_free(client);
}

// The waiting call's "buffer too small" is its documented retry path: it logs
// at debug and keeps the frame, while the copying call keeps its warning.
// Starting says once, at info, what kernel buffer the sensor's stream got.
TEST(NimbarClientC, WaitLatestIntoRetryPathLogsAtDebug) {
  Capture capture;
  NimbarConfigHandle* config = config_handle(48103);
  NimbarClientHandle* client = nimbar_client_new(config);
  nimbar_config_free(config);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(nimbar_client_start(client));
  // After the endpoint's own request of 2 MiB, the client asks for 16 MiB and
  // says what it got (the kernel may cap it).
  int grown_lines = 0;
  for (const tamsio::log::Record& r : capture.records()) {
    unsigned long before = 0, after = 0, requested = 0;
    if (std::sscanf(r.message.c_str(), "Kernel receive buffer size grown from %lu -> %lu (requested: 2 x %lu)", &before,
                    &after, &requested) != 3) {
      continue;
    }
    ++grown_lines;
    EXPECT_EQ(r.level, Level::Info);
    EXPECT_EQ(r.target, tamsio::kUdpReceiverLogTarget);
    EXPECT_EQ(requested, 16777216ul);
    EXPECT_GE(after, before);
  }
  EXPECT_EQ(grown_lines, 1);

  SimSensor sensor(48103, stream_config("wall"));
  sensor.send_paced(*client->client, sensor.next_frame());
  uint8_t small[64];
  EXPECT_EQ(nimbar_client_wait_latest_into(client, small, sizeof small, 5000), NIMBAR_CLIENT_BUFFER_TOO_SMALL);
  EXPECT_TRUE(capture.contains(Level::Debug, kClientCppLogTarget,
                               "nimbar_client_wait_latest_into: serialize failed: Buffer too small"));
  for (const tamsio::log::Record& r : capture.records()) {
    EXPECT_FALSE(r.level == Level::Warn && r.target == kClientCppLogTarget) << r.message;
  }
  EXPECT_EQ(nimbar_client_copy_latest_into(client, small, sizeof small), -1);
  EXPECT_TRUE(capture.contains(Level::Warn, kClientCppLogTarget,
                               "nimbar_client_copy_latest_into: serialize failed: Buffer too small"));
  EXPECT_GT(nimbar_client_latest_frame_size(client), static_cast<int64_t>(sizeof small));
  nimbar_client_free(client);
}

// 0 until a frame is finished, its length once, 0 again; the bytes decode to
// the frame; a buffer one byte short gives -1 and keeps the frame for a retry.
TEST(NimbarClientC, CopyLatestIntoWritesEachFrameOnce) {
  Capture capture;
  NimbarConfigHandle* config = config_handle(48102);
  NimbarClientHandle* client = nimbar_client_new(config);
  nimbar_config_free(config);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(nimbar_client_start(client));
  std::vector<uint8_t> buffer(1 << 20, 0xEE);
  EXPECT_EQ(nimbar_client_copy_latest_into(client, buffer.data(), buffer.size()), 0);

  SimSensor sensor(48102, stream_config("wall"));
  sensor.send_paced(*client->client, sensor.next_frame());
  int32_t written = 0;
  ASSERT_TRUE(wait_until([&] {
    written = nimbar_client_copy_latest_into(client, buffer.data(), buffer.size());
    return written != 0;
  }));
  ASSERT_GT(written, 0);
  EXPECT_EQ(buffer[static_cast<size_t>(written)], 0xEE);  // nothing past the message
  EXPECT_EQ(nimbar_client_copy_latest_into(client, buffer.data(), buffer.size()), 0);

  // Standard framing: segment count - 1, then each segment's size in words.
  uint32_t segments_minus_one = 0, first_segment_words = 0;
  std::memcpy(&segments_minus_one, buffer.data(), 4);
  std::memcpy(&first_segment_words, buffer.data() + 4, 4);
  const size_t header_words = (segments_minus_one + 2) / 2;
  EXPECT_LE(8 * (header_words + first_segment_words), static_cast<size_t>(written));

  auto decoded = tamsio::decode_frame(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(written)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->header.frame_index, 1u);
  ASSERT_GT(decoded->points.size(), 1000u);
  for (const tamsio::Point& p : decoded->points) ASSERT_NEAR(p.x, 10.0f, 0.05f);

  // The next frame into a buffer one byte short of its message. Its length
  // follows from its point count, which the assembler logs.
  sensor.send_paced(*client->client, sensor.next_frame());
  ASSERT_TRUE(wait_until([&] { return published(*client->client) == 2; }));
  size_t points = 0;
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& m : capture.messages("nimbar_pipeline::frame_assembler"))
      if (std::sscanf(m.c_str(), "Frame 2 assembled: %zu points", &points) == 1) return true;
    return false;
  }));
  TamsioFrame same_size = *decoded;
  same_size.points.resize(points);
  const auto expected_length = tamsio::serialize_into(same_size, std::span<uint8_t>(buffer));
  ASSERT_TRUE(expected_length.has_value());
  std::vector<uint8_t> small(*expected_length - 1, 0xEE);
  EXPECT_EQ(nimbar_client_copy_latest_into(client, small.data(), small.size()), -1);
  EXPECT_TRUE(capture.contains(Level::Warn, kClientCppLogTarget, "nimbar_client_copy_latest_into: serialize failed: Buffer too small"));
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(std::string(tamsio_last_error()),
            fmt::format("nimbar_client_copy_latest_into: serialize failed: Buffer too small (the frame needs {} "
                        "bytes, the buffer holds {})",
                        *expected_length, small.size()));
  // The frame was kept: its size is known, and a buffer of exactly that size takes it, once.
  EXPECT_EQ(nimbar_client_latest_frame_size(client), static_cast<int64_t>(*expected_length));
  std::vector<uint8_t> exact(*expected_length);
  EXPECT_EQ(nimbar_client_copy_latest_into(client, exact.data(), exact.size()),
            static_cast<int32_t>(*expected_length));
  auto second = tamsio::decode_frame(exact);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->header.frame_index, 2u);
  EXPECT_EQ(second->points.size(), points);
  EXPECT_EQ(nimbar_client_latest_frame_size(client), 0);
  EXPECT_EQ(nimbar_client_copy_latest_into(client, buffer.data(), buffer.size()), 0);

  nimbar_client_free(client);
}
