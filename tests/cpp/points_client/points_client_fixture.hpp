// A point-stream client on loopback and a sender that feeds it real
// point-group datagrams, with a barrier that waits until the client has
// handled everything sent before it. Ports 48900-48949, groups 239.255.89.x
// joined on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "points_client/points_client.hpp"
#include "spn/spn.hpp"
#include "support/wait_until.hpp"
#include "tamsio_proto/point_group.hpp"
#include "udp_base/udp_sender.hpp"

namespace tamsio::points::test {

// A group of the given frame whose points all lie on a still wall 10 m away;
// `serial` tells groups apart in the headers of the frames built from them.
inline PointGroup wall_group(uint32_t frame_index, uint32_t sequence, uint16_t serial = 0) {
  PointGroup g;
  g.header.message_type = MessageType::PointGroup;
  g.header.frame_index = frame_index;
  g.header.device_type = DeviceType::Nmb;
  g.header.device_serial = serial;
  g.header.proto_version = kCurrentProtoVersion;
  g.info.sequence = sequence;
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    Point& p = g.points[i];
    p = Point{};
    p.x = 10.0f;
    p.point_index = static_cast<uint32_t>(i);
    p.drop_reason = kDropCodeValid;
  }
  return g;
}

inline std::vector<uint8_t> encoded(const PointGroup& g) {
  auto bytes = encode_point_group(g);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

// Sends to a client and tracks what it must have counted as undecodable.
class Feeder {
 public:
  // Sends to `destination` ("127.0.0.1:<port>" or "[::1]:<port>") from loopback.
  Feeder(const PointsClient& client, const std::string& destination)
      : Feeder(client, udp::UnicastSenderConfig{destination.front() == '[' ? "[::1]:0" : "127.0.0.1:0", destination}) {}

  Feeder(const PointsClient& client, const udp::UdpSenderConfig& config) : client_(client) {
    auto sender = udp::UdpSender::open(config);
    EXPECT_TRUE(sender.has_value()) << (sender ? "" : sender.error().message());
    if (sender) sender_.emplace(std::move(*sender));
  }

  void send_bytes(std::span<const uint8_t> bytes) {
    ASSERT_TRUE(sender_.has_value());
    auto sent = sender_->send(std::as_bytes(bytes));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
  }
  void send(const PointGroup& g) { send_bytes(encoded(g)); }
  // A datagram that the client must count as undecodable.
  void send_junk(std::span<const uint8_t> bytes) {
    send_bytes(bytes);
    ++undecodable_;
  }
  void expect_undecodable(uint64_t n) { undecodable_ += n; }

  // Returns once the client has handled every datagram sent before: a short
  // datagram that cannot decode goes last, and the wait ends when the client
  // has counted it.
  void sync() {
    const uint8_t marker[4] = {0, 0, 0, 0};
    send_junk(marker);
    const bool reached = tamsio::test::wait_until([&] { return client_.stats().undecodable >= undecodable_; });
    const uint64_t counted = client_.stats().undecodable;
    if (!reached || counted != undecodable_) {
      ADD_FAILURE() << "undecodable datagrams: " << counted << ", expected " << undecodable_;
      undecodable_ = counted;  // one failure, not one per later sync
    }
  }

 private:
  const PointsClient& client_;
  std::optional<udp::UdpSender> sender_;
  uint64_t undecodable_ = 0;
};

class PointsClientTest : public ::testing::Test {
 protected:
  static std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<PointsClient> unicast(int port, PointsClientOptions options = {.filter_points = false},
                                        bool spn = false) {
    std::optional<spn::SpnFilter> filter;
    if (spn) filter.emplace(spn::SpnConfig{});
    auto client = PointsClient::create(runtime_, udp::UnicastReceiverConfig{local(port), std::nullopt}, options, std::move(filter));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    return client ? std::move(*client) : nullptr;
  }

  rt::Runtime runtime_{2};
};

}  // namespace tamsio::points::test
