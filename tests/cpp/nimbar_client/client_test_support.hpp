// Shared by the sensor client tests: a simulated sensor that sends its
// datagrams over loopback multicast to a client's group, paced by what the
// client's receiver has taken in, and bounded waits for frames. Groups
// 239.255.48.x, ports 48000-48199, joined on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nimbar_client/nimbar_client.hpp"
#include "nimbar_client/nimbar_client_test_peer.hpp"
#include "support/datagram_order.hpp"
#include "support/loopback.hpp"
#include "support/wait_until.hpp"
#include "nimbar_client/nimbar_config.hpp"
#include "nimbar_sim/sensor_stream.hpp"
#include "udp_base/udp_sender.hpp"

namespace client_test {

using namespace std::chrono_literals;
using tamsio::TamsioFrame;
using tamsio::nimbar::NimbarClient;
using tamsio::nimbar::NimbarClientTestPeer;
using tamsio::nimbar::NimbarConfig;
using tamsio::nimbar_sim::Datagram;
using tamsio::nimbar_sim::SensorStream;
using tamsio::nimbar_sim::StreamConfig;

inline const std::string kGroup = "239.255.48.1";
// Ramps per simulated frame: 16 azimuth columns, small enough to send quickly.
inline constexpr uint16_t kRampsPerFrame = 512;

using tamsio::test::wait_until;

// A client configuration listening on kGroup:port on loopback, for frames of
// `ramps` ramps (the receiver hands a batch over at the last ramp and the
// bridge ends the frame there). The batch channel holds every batch a test
// sends, so that a pipeline slowed down by a sanitizer never makes the
// receiver drop one: pacing waits only for the receiver.
inline NimbarConfig client_config(int port, uint16_t ramps = kRampsPerFrame) {
  NimbarConfig c;
  c.receiver.multicast = tamsio::test::loopback_group(kGroup, port);
  c.receiver.channel_capacity = 1024;
  c.receiver.peaks_per_frame = ramps;
  c.dsp.peaks_per_frame = ramps;
  return c;
}

inline StreamConfig stream_config(const std::string& scene, uint16_t ramps = kRampsPerFrame) {
  StreamConfig s;
  s.scene.name = scene;
  s.scan.peaks_per_frame = ramps;
  return s;
}

inline std::unique_ptr<NimbarClient> make_client(const NimbarConfig& config) {
  auto client = NimbarClient::create(config, 2);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// Datagrams the receiver has decoded so far. The first datagram of each kind
// only starts its sequence check and is not counted; a stream begins with one
// of each (the heartbeat and the peaks after it), so two are added back.
inline uint64_t received(const NimbarClient& client) {
  if (!NimbarClientTestPeer::receiver(client)) return 0;
  const auto s = NimbarClientTestPeer::receiver(client)->stats();
  const uint64_t counted = s.dsp_received + s.dsp_duplicates + s.heartbeat_received + s.heartbeat_duplicates;
  return counted == 0 ? 0 : counted + 2;
}

// The simulated sensor: generates frames and sends them to kGroup:port from
// 127.0.0.1.
class SimSensor {
 public:
  SimSensor(int port, const StreamConfig& config)
      : stream_(make_stream(config)),
        sender_(open_sender(port)) {}

  SensorStream& stream() { return stream_; }

  // The next frame's datagrams, after faults.
  std::vector<Datagram> next_frame() {
    std::vector<Datagram> out;
    stream_.next_frame(out);
    return out;
  }

  // Sends `datagrams` in small bursts, each after the client's receiver has
  // taken in the previous one, so that no socket buffer overflows. A burst
  // never ends between a reordered datagram and the ones that overtook it.
  void send_paced(const NimbarClient& client, const std::vector<Datagram>& datagrams) {
    constexpr size_t kBurst = 64;
    const std::vector<bool> whole = tamsio::test::cuts_between_whole_swaps(datagrams);
    for (size_t i = 0, end = 0; i < datagrams.size(); i = end) {
      end = tamsio::test::whole_step_end(whole, i, kBurst);
      for (size_t k = i; k < end; ++k) send(datagrams[k]);
      const uint64_t target = taken_in_ + (end - i);
      ASSERT_TRUE(wait_until([&] { return received(client) >= target; }))
          << "receiver took in " << received(client) << " of " << target;
      taken_in_ = target;
    }
  }

  // Sends without pacing (the receiver may be gone).
  void send(const Datagram& d) {
    auto sent = sender_.send(std::as_bytes(d.view()));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
  }

  // A client was started afresh: its receiver counts from zero.
  void reset_pacing() { taken_in_ = 0; }

 private:
  static SensorStream make_stream(const StreamConfig& config) {
    auto s = SensorStream::create(config);
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(*s);
  }
  static tamsio::udp::UdpSender open_sender(int port) { return tamsio::test::open_loopback_sender(kGroup, port); }

  SensorStream stream_;
  tamsio::udp::UdpSender sender_;
  uint64_t taken_in_ = 0;
};

// Frames the current run has published so far, read or not.
inline uint64_t published(const NimbarClient& client) {
  return client.reader() ? client.reader()->slot().published() : 0;
}

// The next frame the client hands out within `timeout`.
inline std::optional<TamsioFrame> next_frame(NimbarClient& client, std::chrono::milliseconds timeout = 10s) {
  TamsioFrame frame;
  if (wait_until([&] { return client.read_latest(frame); }, timeout)) return frame;
  return std::nullopt;
}

}  // namespace client_test
