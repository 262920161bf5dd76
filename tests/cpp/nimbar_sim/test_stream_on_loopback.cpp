// The simulator's damaged streams sent on loopback and counted by the kit's
// own raw data receiver and frame bridge: ports 48200-48299, groups
// 239.255.45.x joined on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "support/datagram_order.hpp"
#include "support/loopback.hpp"
#include "support/receiver_on_loopback.hpp"
#include "support/wait_until.hpp"
#include "common/runtime.hpp"
#include "nimbar_pipeline/nimbar_bridge.hpp"
#include "nimbar_receiver/nimbar_receiver.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "nimbar_sim/sensor_stream.hpp"
#include "udp_base/udp_sender.hpp"

using namespace std::chrono_literals;
using namespace tamsio::nimbar_sim;
using tamsio::nimbar::BatchReceiver;
using tamsio::nimbar::NimbarReceiver;
using tamsio::nimbar::ReceiverBatch;
using tamsio::nimbar::ReceiverStats;

namespace {

const std::string kLoopbackGroup = "239.255.45.1";

using tamsio::test::wait_until;

class StreamOnLoopback : public ::testing::Test {
 protected:
  // Starts a receiver on `port` that flushes at the frame's last ramp.
  void start_receiver(int port, uint16_t peaks_per_frame) {
    tamsio::nimbar::ReceiverConfig c;
    c.multicast = tamsio::test::loopback_group(kLoopbackGroup, port);
    c.peaks_per_frame = peaks_per_frame;
    c.channel_capacity = 10000;  // the test drains it only at the end
    auto started = tamsio::test::start_receiver(runtime, c);
    receiver_ = std::move(started.receiver);
    batches_.emplace(std::move(started.batches));
  }

  // Sends `frames` frames of the stream to `port` in steps of at least 32
  // datagrams, each step once the receiver has read the one before, so that
  // the socket never overflows and every count below is the stream's own. A
  // step never ends between a reordered datagram and the ones that overtook
  // it: the receiver's window would give up on it while the test waits.
  void send(SensorStream& stream, int frames, int port) {
    auto sender = tamsio::test::open_loopback_sender(kLoopbackGroup, port);
    std::vector<Datagram> out;
    for (int f = 0; f < frames; ++f) stream.next_frame(out);
    stream.finish(out);
    sent = out;
    const std::vector<bool> whole = tamsio::test::cuts_between_whole_swaps(out);
    size_t end = 0;
    for (size_t begin = 0; begin < out.size(); begin = end) {
      end = tamsio::test::whole_step_end(whole, begin, 32);
      std::vector<std::span<const std::byte>> step;
      for (size_t i = begin; i < end; ++i) {
        const auto view = out[i].view();
        step.push_back(std::as_bytes(view));
        if (!tamsio::nimbar::parse_packet(view)) continue;  // the receiver reads past it
        ++(out[i].kind == DatagramKind::Heartbeat ? readable_heartbeats : readable_peaks);
      }
      auto ok = sender.send_batch(step);
      ASSERT_TRUE(ok.has_value()) << ok.error().chain();
      // The first datagram of a kind is only remembered; each later one is
      // received or a duplicate.
      ASSERT_TRUE(wait_until([&] {
        const ReceiverStats s = receiver_->stats();
        return (readable_peaks == 0 || 1 + s.dsp_received + s.dsp_duplicates == readable_peaks) &&
               (readable_heartbeats == 0 || 1 + s.heartbeat_received + s.heartbeat_duplicates == readable_heartbeats);
      })) << "receiver did not catch up after datagram " << begin;
    }
  }

  // Every message the receiver handed on: each readable peaks datagram, and
  // each heartbeat followed by its embedded peaks. One more heartbeat makes
  // the receiver hand on what it still holds (a duplicate after a frame's
  // last ramp starts a batch of its own); that heartbeat stays behind.
  std::vector<tamsio::nimbar::ReceiverMessage> drain(int port) {
    auto sender = tamsio::test::open_loopback_sender(kLoopbackGroup, port);
    const Datagram flush = encode_heartbeat(0, tamsio::nimbar::HealthRecord{}, 0);
    EXPECT_TRUE(sender.send(std::as_bytes(flush.view())).has_value());
    std::vector<tamsio::nimbar::ReceiverMessage> all;
    const uint64_t expected = readable_peaks + 2 * readable_heartbeats;
    while (all.size() < expected) {
      auto batch = tamsio::test::next_batch(runtime, *batches_);
      if (!batch) {
        ADD_FAILURE() << "got " << all.size() << " of " << expected << " messages";
        break;
      }
      for (auto& m : *batch) all.push_back(std::move(m));
    }
    return all;
  }

  tamsio::rt::Runtime runtime{2};
  std::unique_ptr<NimbarReceiver> receiver_;
  std::optional<BatchReceiver> batches_;
  std::vector<Datagram> sent;
  uint64_t readable_peaks = 0;
  uint64_t readable_heartbeats = 0;
};

}  // namespace

// Lost, duplicated, corrupted and truncated peaks datagrams and lost
// heartbeats, counted by the receiver exactly as the simulator injected them.
// A datagram the receiver cannot decode counts as undecodable; if it is long
// enough to show its opcode and sequence number it fills its place, else (a
// corrupted opcode, a cut to one or two bytes) it leaves a gap in the
// sequence and counts as lost there too.
TEST_F(StreamOnLoopback, ReceiverCountsExactlyTheInjectedFaults) {
  struct Case {
    int port;
    FaultConfig faults;
  };
  const Case cases[] = {
      {48200, {.seed = 7, .loss = 0.03, .duplicate = 0.03, .lost_heartbeats = {2, 5}}},
      {48201, {.seed = 11, .loss = 0.01, .duplicate = 0.01, .corrupt = 0.02, .truncate = 0.02, .lost_heartbeats = {}}},
      {48202, {.seed = 1, .lost_heartbeats = {}}},
      {48203, {.seed = 5, .reorder = 0.03, .lost_heartbeats = {}, .reorder_distance = 6,
               .reorder_across_heartbeats = true}},
      {48204, {.seed = 9, .loss = 0.01, .duplicate = 0.01, .reorder = 0.02, .lost_heartbeats = {1}}},
  };
  constexpr int kFrames = 8;
  constexpr uint16_t kPeaksPerFrame = 256;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << c.port);
    readable_peaks = readable_heartbeats = 0;
    start_receiver(c.port, kPeaksPerFrame);
    StreamConfig config;
    config.scan.peaks_per_frame = kPeaksPerFrame;
    config.first_sequence = 65300;  // peaks sequence numbers wrap within the run
    config.faults = c.faults;
    auto stream = SensorStream::create(config);
    ASSERT_TRUE(stream.has_value());
    send(*stream, kFrames, c.port);
    const FaultCounts& injected = stream->counts().faults;

    // A fault on the first or last peaks datagram would be out of the
    // receiver's sight; these seeds leave both intact.
    auto first_peaks =
        std::find_if(sent.begin(), sent.end(), [](const Datagram& d) { return d.kind == DatagramKind::Peaks; });
    ASSERT_EQ(first_peaks->sequence(), config.first_sequence);
    ASSERT_TRUE(tamsio::nimbar::parse_packet(first_peaks->view()).has_value());
    const uint64_t generated = kFrames * (kPeaksPerFrame - 1u);
    ASSERT_EQ(sent.back().sequence(), static_cast<uint16_t>(config.first_sequence + generated - 1));
    ASSERT_TRUE(tamsio::nimbar::parse_packet(sent.back().view()).has_value());

    const uint64_t cut_unreadable = injected.truncated_unreadable;
    ASSERT_EQ(cut_unreadable, static_cast<uint64_t>(std::count_if(sent.begin(), sent.end(), [](const Datagram& d) {
                return d.kind == DatagramKind::Peaks && d.size < 3;
              })));
    const uint64_t cut_readable = injected.truncated - cut_unreadable;
    const ReceiverStats s = receiver_->stats();
    EXPECT_EQ(s.dsp_lost, injected.peaks_lost + injected.corrupted + cut_unreadable);
    EXPECT_EQ(s.undecodable, injected.corrupted + injected.truncated);
    EXPECT_EQ(s.dsp_duplicates, injected.duplicated);
    if (c.faults.loss == 0) {
      EXPECT_EQ(s.dsp_reordered, injected.reordered);
    }
    EXPECT_EQ(injected.reordered > 0, c.faults.reorder > 0);
    EXPECT_EQ(s.dsp_received + s.dsp_lost + cut_readable, generated - 1);
    EXPECT_EQ(s.heartbeat_lost, injected.heartbeats_lost);
    EXPECT_EQ(s.heartbeat_lost, c.faults.lost_heartbeats.size());
    EXPECT_EQ(s.heartbeat_received + s.heartbeat_lost, kFrames - 1u);
    EXPECT_EQ(s.heartbeat_duplicates, 0u);
    EXPECT_EQ(injected.peaks_lost > 0, c.faults.loss > 0);
    EXPECT_EQ(injected.duplicated > 0, c.faults.duplicate > 0);
    EXPECT_EQ(injected.corrupted > 0, c.faults.corrupt > 0);
    EXPECT_EQ(injected.truncated > 0, c.faults.truncate > 0);

    EXPECT_EQ(drain(c.port).size(), readable_peaks + 2 * readable_heartbeats);
    EXPECT_EQ(receiver_->stats().backpressure_drops, 0u);
    receiver_.reset();
    batches_.reset();
  }
}

// A sensor restart sets the frame counter back; the frame bridge fed by the
// receiver sees the heartbeat go backwards once, resyncs and goes on.
TEST_F(StreamOnLoopback, BridgeResyncsOnceOnARestart) {
  constexpr uint16_t kPeaksPerFrame = 64;
  start_receiver(48210, kPeaksPerFrame);
  StreamConfig config;
  config.scan.peaks_per_frame = kPeaksPerFrame;
  config.first_frame = 10;
  config.restart_at = 3;
  config.restart_frame = 0;
  auto stream = SensorStream::create(config);
  ASSERT_TRUE(stream.has_value());
  send(*stream, 6, 48210);
  EXPECT_EQ(stream->counts().faults.restarts, 1u);

  tamsio::nimbar::DspConfig dsp;
  dsp.peaks_per_frame = kPeaksPerFrame;
  tamsio::log::Capture capture;
  std::vector<uint32_t> boundaries;
  size_t pairs = 0, valid = 0;
  {
    auto bridge = tamsio::nimbar::NimbarBridge::create(dsp, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(bridge.has_value()) << bridge.error().chain();
    for (const auto& message : drain(48210)) {
      for (const auto& item : bridge->process(message)) {
        if (const auto* b = std::get_if<tamsio::nimbar::FrameBoundary>(&item)) boundaries.push_back(b->frame_index);
        if (const auto* p = std::get_if<tamsio::nimbar::PeakPair>(&item)) {
          ++pairs;
          for (const auto& s : p->samples) valid += s.drop_reason == tamsio::DropReason::Valid;
        }
      }
    }
    EXPECT_EQ(bridge->ramps_dropped(), 0u);
  }
  const auto lines = capture.messages("nimbar_pipeline::nimbar_bridge");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.starts_with("Heartbeat went backwards"); }),
            1);
  EXPECT_TRUE(capture.contains(tamsio::log::Level::Warn, "nimbar_pipeline::nimbar_bridge",
                               "Heartbeat went backwards. Resyncing frame_index 13 -> 0"));
  EXPECT_EQ(boundaries, (std::vector<uint32_t>{10, 11, 12, 0, 1, 2}));
  EXPECT_EQ(pairs, 6u * kPeaksPerFrame / 2);
  EXPECT_EQ(valid, pairs * 8);
}

// Datagrams that overtake one another, also across heartbeats: the receiver
// puts them back in order, so the bridge sees every frame whole, under its own
// heartbeat's number, with and without a ramp limit. Only a frame's very last
// datagram, overtaken by the next heartbeat, can still reach the bridge after
// its frame: that one ramp is late, and its pair is the only one missing.
TEST_F(StreamOnLoopback, ReorderedDatagramsKeepEveryFrameWhole) {
  for (const bool ramp_limit : {false, true}) {
    SCOPED_TRACE(ramp_limit ? "ramp limit" : "heartbeats end frames");
    constexpr uint16_t kPeaksPerFrame = 256;
    constexpr int kFrames = 10;
    const int port = ramp_limit ? 48221 : 48220;
    readable_peaks = readable_heartbeats = 0;
    start_receiver(port, ramp_limit ? kPeaksPerFrame : 0);
    StreamConfig config;
    config.scan.peaks_per_frame = kPeaksPerFrame;
    config.first_frame = 30;
    config.faults = {.seed = 21, .reorder = 0.05, .lost_heartbeats = {}, .reorder_distance = 5,
                     .reorder_across_heartbeats = true};
    auto stream = SensorStream::create(config);
    ASSERT_TRUE(stream.has_value());
    send(*stream, kFrames, port);
    ASSERT_GT(stream->counts().faults.reordered, 50u);
    EXPECT_EQ(receiver_->stats().dsp_reordered, stream->counts().faults.reordered);
    EXPECT_EQ(receiver_->stats().dsp_lost, 0u);

    tamsio::nimbar::DspConfig dsp;
    if (ramp_limit) dsp.peaks_per_frame = kPeaksPerFrame;
    std::vector<uint32_t> boundaries;
    size_t pairs = 0;
    uint64_t late = 0, dropped = 0;
    {
      auto bridge = tamsio::nimbar::NimbarBridge::create(dsp, {}, std::nullopt, std::nullopt);
      ASSERT_TRUE(bridge.has_value()) << bridge.error().chain();
      for (const auto& message : drain(port)) {
        for (const auto& item : bridge->process(message)) {
          if (const auto* b = std::get_if<tamsio::nimbar::FrameBoundary>(&item)) boundaries.push_back(b->frame_index);
          pairs += std::holds_alternative<tamsio::nimbar::PeakPair>(item);
        }
      }
      late = bridge->late_ramps();
      dropped = bridge->ramps_dropped();
      EXPECT_EQ(bridge->duplicate_ramps(), 0u);
    }
    // Without a ramp limit the last frame stays open: the drain's extra
    // heartbeat that would end it is never handed on.
    std::vector<uint32_t> expected;
    for (int f = 0; f < (ramp_limit ? kFrames : kFrames - 1); ++f) expected.push_back(30 + f);
    EXPECT_EQ(boundaries, expected);
    EXPECT_LE(late, 2u);
    EXPECT_EQ(dropped, ramp_limit ? late : 0u);
    EXPECT_EQ(pairs + late, static_cast<size_t>(kFrames) * kPeaksPerFrame / 2);
    receiver_.reset();
    batches_.reset();
  }
}
