// The raw data receiver fed by a real sender on loopback: ports 47300-47399,
// groups 239.255.43.x joined on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/runtime.hpp"
#include "nimbar_receiver/nimbar_receiver.hpp"
#include "support/loopback.hpp"
#include "support/receiver_on_loopback.hpp"
#include "support/udp_test_util.hpp"
#include "support/wait_until.hpp"
#include "udp_base/udp_receiver.hpp"

using tamsio::kNimbarReceiverLogTarget;

using namespace std::chrono_literals;
using tamsio::log::Level;
using tamsio::nimbar::BatchReceiver;
using tamsio::nimbar::HealthRecord;
using tamsio::nimbar::NimbarReceiver;
using tamsio::nimbar::PeaksRecord;
using tamsio::nimbar::ReceiverBatch;
using tamsio::nimbar::ReceiverConfig;
using tamsio::udp::UdpSender;

namespace {
const std::string kReceiverTestGroup = "239.255.43.1";

std::vector<uint8_t> datagram(uint8_t opcode, uint16_t sequence, const void* payload, size_t n) {
  std::vector<uint8_t> d(11 + n + 2, 0);
  d[0] = opcode;
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = static_cast<uint8_t>(sequence >> 8);
  if (n) std::memcpy(d.data() + 11, payload, n);
  return d;
}

std::vector<uint8_t> peaks_datagram(uint16_t sequence, uint16_t ramp, unsigned __int128 timestamp = 1234567) {
  PeaksRecord r{};
  r.ramp_count = ramp;
  r.set_timestamp_ns(timestamp);
  return datagram(4, sequence, &r, sizeof r);
}

std::vector<uint8_t> heartbeat_datagram(uint16_t sequence, uint64_t frame, uint16_t embedded_ramp = 0,
                               unsigned __int128 timestamp = 7654321) {
  HealthRecord h{};
  h.frame = frame;
  h.ramps = 1000 + frame;
  h.total_drops_count = 3;
  h.status_fields[0] = 0xAB;
  h.status_word = 0x01020304;
  h.peaks.ramp_count = embedded_ramp;
  h.peaks.mirror_dir = 1;
  h.peaks.set_timestamp_ns(timestamp);
  return datagram(5, sequence, &h, sizeof h);
}

// A batch as text: "P<ramp>" per peaks message, "L<ramp>" per late one,
// "H<frame>" per heartbeat.
std::string describe(const ReceiverBatch& batch) {
  std::string out;
  for (const auto& m : batch) {
    if (!out.empty()) out += ' ';
    if (const auto* p = std::get_if<PeaksRecord>(&m)) {
      out += "P" + std::to_string(p->ramp_count);
    } else if (const auto* late = std::get_if<tamsio::nimbar::LatePeaks>(&m)) {
      out += "L" + std::to_string(late->record.ramp_count);
    } else {
      out += "H" + std::to_string(std::get<HealthRecord>(m).frame);
    }
  }
  return out;
}

using tamsio::test::wait_until;

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverConfig config(int port) {
    ReceiverConfig c;
    c.multicast = tamsio::test::loopback_group(kReceiverTestGroup, port);
    return c;
  }

  tamsio::test::StartedReceiver start(const ReceiverConfig& c, std::optional<UdpSender> mirror = std::nullopt,
                                      std::shared_ptr<tamsio::nimbar::SensorStatusSlot> status = nullptr,
                                      bool eval = false) {
    return tamsio::test::start_receiver(runtime, c, std::move(mirror), std::move(status), eval);
  }

  void send_to(int port, const std::vector<uint8_t>& d) {
    if (!senders.count(port)) senders.emplace(port, tamsio::test::open_loopback_sender(kReceiverTestGroup, port));
    auto sent = senders.at(port).send(std::as_bytes(std::span(d)));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
  }

  // Sends `datagrams` in one system call, so that their arrival times lie
  // within microseconds of each other however busy the machine is (between
  // two send_to calls the sending thread may be held for longer than the
  // window's span).
  void send_all(int port, const std::vector<std::vector<uint8_t>>& datagrams) {
    if (!senders.count(port)) senders.emplace(port, tamsio::test::open_loopback_sender(kReceiverTestGroup, port));
    std::vector<std::span<const std::byte>> views;
    for (const auto& d : datagrams) views.push_back(std::as_bytes(std::span(d)));
    auto sent = senders.at(port).send_batch(views);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    ASSERT_EQ(*sent, datagrams.size());
  }

  std::optional<ReceiverBatch> next(BatchReceiver& rx) { return tamsio::test::next_batch(runtime, rx); }
  std::string next_text(BatchReceiver& rx) {
    auto b = next(rx);
    return b ? describe(*b) : "<none>";
  }

  tamsio::rt::Runtime runtime{2};
  std::map<int, UdpSender> senders;
};

}  // namespace

TEST_F(ReceiverTest, ConfigurationIsValidatedInOrder) {
  struct Case {
    uint64_t batch_size, recv_buffer_size, channel_capacity;
    const char* message;
  };
  const Case cases[] = {
      {1, 100, 0, "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
      {0, 4096, 10, "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0"},
      {2, 276, 0, "recv_buffer_size must be at least 277 bytes, got 276"},
      {2, 277, 0, "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got 0"},
  };
  for (const auto& c : cases) {
    ReceiverConfig rc;
    rc.batch_size = c.batch_size;
    rc.recv_buffer_size = c.recv_buffer_size;
    rc.channel_capacity = c.channel_capacity;
    auto r = NimbarReceiver::create(rc, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  ReceiverConfig smallest;
  smallest.batch_size = 2;
  smallest.recv_buffer_size = 277;
  smallest.channel_capacity = 1;
  EXPECT_TRUE(NimbarReceiver::create(smallest, false).has_value());
}

TEST_F(ReceiverTest, StartFailsWithoutSpawningOnABadSocketConfiguration) {
  auto c = config(47301);
  c.multicast.group_addr = "239.255.43.1:47301";
  auto receiver = NimbarReceiver::create(c, false);
  ASSERT_TRUE(receiver.has_value());
  auto [tx, rx] = tamsio::rt::make_bounded_channel<ReceiverBatch>(1);
  auto started = (*receiver)->start(runtime, std::move(tx));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "invalid IPv4 address syntax");
  EXPECT_FALSE((*receiver)->task().valid());
}

TEST_F(ReceiverTest, BatchesFollowTheThreeFlushRules) {
  auto c = config(47310);
  c.batch_size = 4;
  c.peaks_per_frame = 3;
  auto s = start(c);
  uint16_t seq = 0;
  // The last ramp of a frame ends a batch early.
  for (uint16_t ramp : {0, 1, 2}) send_to(47310, peaks_datagram(seq++, ramp));
  EXPECT_EQ(next_text(s.batches), "P0 P1 P2");
  // Otherwise the batch size does.
  for (uint16_t ramp : {10, 11, 12, 13}) send_to(47310, peaks_datagram(seq++, ramp));
  EXPECT_EQ(next_text(s.batches), "P10 P11 P12 P13");
  // A heartbeat sends what is pending and opens the next batch with itself and
  // its embedded peaks; embedded peaks never count as the last ramp.
  for (uint16_t ramp : {20, 21, 22}) send_to(47310, peaks_datagram(seq++, ramp));
  send_to(47310, heartbeat_datagram(0, 7, /*embedded_ramp=*/2));
  EXPECT_EQ(next_text(s.batches), "P20 P21 P22");
  send_to(47310, peaks_datagram(seq++, 30));
  send_to(47310, peaks_datagram(seq++, 31));
  EXPECT_EQ(next_text(s.batches), "H7 P2 P30 P31");
}

TEST_F(ReceiverTest, ABatchOfTwoHoldsAHeartbeatAndItsPeaks) {
  auto c = config(47315);
  c.batch_size = 2;
  c.peaks_per_frame = 0;  // no end-of-frame flush
  auto s = start(c);
  send_to(47315, heartbeat_datagram(0, 41, 5));
  EXPECT_EQ(next_text(s.batches), "H41 P5");
  send_to(47315, peaks_datagram(0, 65535));
  send_to(47315, peaks_datagram(1, 99));
  EXPECT_EQ(next_text(s.batches), "P65535 P99");
}

TEST_F(ReceiverTest, SequenceNumbersAreCountedPerKind) {
  auto c = config(47320);
  c.batch_size = 64;
  auto status = std::make_shared<tamsio::nimbar::SensorStatusSlot>();
  tamsio::log::Capture capture;
  auto s = start(c, std::nullopt, status);
  // Peaks: 10 (remembered only), 10 (duplicate), 12 (one lost, one received).
  for (uint16_t sq : {10, 10, 12}) send_to(47320, peaks_datagram(sq, 0));
  // Heartbeats across the wrap: three received, nothing lost.
  for (uint16_t sq : {65534, 65535, 0, 1}) send_to(47320, heartbeat_datagram(sq, sq));
  // 12 waits for 11 until the socket goes idle, the heartbeats behind it.
  ASSERT_TRUE(wait_until([&] {
    const auto now = s.receiver->stats();
    const auto latest = status->read();
    return now.heartbeat_received == 3 && now.dsp_received == 1 && latest && latest->frame == 1;
  }));
  const auto stats = s.receiver->stats();
  EXPECT_EQ(stats.dsp_received, 1u);
  EXPECT_EQ(stats.dsp_lost, 1u);
  EXPECT_EQ(stats.dsp_duplicates, 1u);
  EXPECT_FLOAT_EQ(stats.dsp_loss_ratio, 0.5f);
  EXPECT_EQ(stats.heartbeat_lost, 0u);
  EXPECT_EQ(stats.heartbeat_duplicates, 0u);
  EXPECT_EQ(stats.heartbeat_loss_ratio, 0.0f);
  EXPECT_EQ(stats.sensor_restarts, 0u);  // frames 65535 -> 0 with the sequence: a wrap
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP duplicate sequence ID: 10"));
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP sequence drop detected: 10 -> 12 (1 dropped)"));

  // The status slot holds the newest heartbeat.
  const auto latest = status->read();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->frame, 1u);
  EXPECT_EQ(latest->status_frame, 1u);
  EXPECT_EQ(latest->ramps, 1001u);
  EXPECT_EQ(latest->total_drops_count, 3u);
  EXPECT_EQ(latest->status_fields[0], 0xAB);
  EXPECT_EQ(latest->status_word, 0x01020304u);
  EXPECT_EQ(latest->mirror_dir, 1);

  // Heartbeat gaps and duplicates are counted the same way.
  for (uint16_t sq : {1, 5}) send_to(47320, heartbeat_datagram(sq, sq));
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().heartbeat_lost == 3; }));
  EXPECT_EQ(s.receiver->stats().heartbeat_duplicates, 1u);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "Heartbeat duplicate sequence ID: 1"));
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "Heartbeat sequence drop detected: 1 -> 5 (3 dropped)"));
}

// Peaks that overtook one another are handed on in sequence order, a
// heartbeat behind the peaks that arrived before it; one that comes after its
// place was given up on is handed on late and taken back out of the lost.
TEST_F(ReceiverTest, OutOfOrderPeaksAreHandedOnInSequence) {
  auto c = config(47322);
  c.batch_size = 64;
  tamsio::log::Capture capture;
  auto s = start(c);
  for (uint16_t sq : {0, 2, 1}) send_to(47322, peaks_datagram(sq, sq));
  send_to(47322, heartbeat_datagram(0, 7, 9));
  for (uint16_t sq : {4, 3}) send_to(47322, peaks_datagram(sq, sq));
  send_to(47322, heartbeat_datagram(1, 8, 0));
  EXPECT_EQ(next_text(s.batches), "P0 P1 P2");
  EXPECT_EQ(next_text(s.batches), "H7 P9 P3 P4");
  auto stats = s.receiver->stats();
  EXPECT_EQ(stats.dsp_received, 4u);
  EXPECT_EQ(stats.dsp_lost, 0u);
  EXPECT_EQ(stats.dsp_reordered, 2u);

  // 6 waits for 5 until the socket goes idle; 5 then comes late.
  send_to(47322, peaks_datagram(6, 6));
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().dsp_lost == 1; }));
  send_to(47322, peaks_datagram(5, 5));
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().dsp_received == 6; }));
  send_to(47322, heartbeat_datagram(2, 9, 0));
  EXPECT_EQ(next_text(s.batches), "H8 P0 P6 L5");
  stats = s.receiver->stats();
  EXPECT_EQ(stats.dsp_lost, 0u);
  EXPECT_EQ(stats.dsp_reordered, 3u);
  EXPECT_EQ(stats.dsp_duplicates, 0u);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP sequence drop detected: 4 -> 6 (1 dropped)"));
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP sequence ID 5 arrived late, after 6"));

  capture.clear();
  s.receiver->shutdown();
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP out of order: 3"));
  EXPECT_TRUE(capture.contains(Level::Info, kNimbarReceiverLogTarget, "No DSP UDP drops"));
}

TEST_F(ReceiverTest, ShutdownReportListsTheCounters) {
  auto c = config(47325);
  c.batch_size = 1000;
  auto s = start(c);
  // 0 is remembered, then 1..1000 arrive with ten missing: 990 received, 10 lost.
  for (uint16_t sq = 0; sq <= 1000; ++sq) {
    if (sq % 100 == 50) continue;
    send_to(47325, peaks_datagram(sq, 1));
    if (sq % 100 == 0) {
      ASSERT_TRUE(wait_until([&] { return s.receiver->stats().dsp_received + s.receiver->stats().dsp_lost == sq; }));
    }
  }
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().dsp_received == 990; }));
  tamsio::log::Capture capture;
  s.receiver.reset();
  const std::vector<std::string> expected = {
      "NimbarReceiver shutting down",
      "Total received DSP messages: 990",
      "Total received Heartbeat messages: 0",
      "No backpressure drops",
      "DSP dropped (UDP): 10 / 1000 [1.000000000%]",
      "No DSP duplicates",
      "No DSP out-of-order datagrams",
      "No DSP stray datagrams",
      "No Heartbeat UDP drops",
      "No Heartbeat duplicates",
      "No sensor restarts",
  };
  EXPECT_EQ(capture.messages(kNimbarReceiverLogTarget), expected);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP dropped (UDP): 10 / 1000 [1.000000000%]"));
}

TEST_F(ReceiverTest, AFullChannelDropsWholeBatchesAndCountsThem) {
  auto c = config(47330);
  c.batch_size = 2;
  c.channel_capacity = 1;
  tamsio::log::Capture capture;
  auto s = start(c);
  // The first batch fills the channel; the next 500 batches of two are dropped.
  uint16_t seq = 0;
  for (int batch = 0; batch < 501; ++batch) {
    send_to(47330, peaks_datagram(seq, seq));
    ++seq;
    send_to(47330, peaks_datagram(seq, seq));
    ++seq;
    if (batch % 50 == 0) {
      ASSERT_TRUE(wait_until([&] { return s.receiver->stats().backpressure_drops == 2u * batch; }));
    }
  }
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().backpressure_drops == 1000; }));
  // The task counts a dropped batch before it logs the warning.
  ASSERT_TRUE(wait_until([&] {
    return capture.contains(Level::Warn, kNimbarReceiverLogTarget, "Dropped 2 batch due to backpressure (total: 1000)");
  }));
  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Warn && r.target == kNimbarReceiverLogTarget) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"Dropped 2 batch due to backpressure (total: 2)",
                                                 "Dropped 2 batch due to backpressure (total: 1000)"}));
  // The batch that fitted is intact, and once there is room batches flow again.
  EXPECT_EQ(next_text(s.batches), "P0 P1");
  send_to(47330, peaks_datagram(seq, 7));
  send_to(47330, peaks_datagram(seq + 1, 8));
  EXPECT_EQ(next_text(s.batches), "P7 P8");
  EXPECT_EQ(s.receiver->stats().dsp_lost, 0u);
}

TEST_F(ReceiverTest, HostTimestampsReplaceTheSensorsUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "use_msg_timestamp" : "host time");
    auto c = config(keep ? 47341 : 47340);
    c.batch_size = 2;
    c.use_msg_timestamp = keep;
    auto s = start(c);
    const auto before = std::chrono::system_clock::now();
    send_to(keep ? 47341 : 47340, peaks_datagram(0, 3, 111));
    send_to(keep ? 47341 : 47340, heartbeat_datagram(0, 9, 4, 222));
    auto first = next(s.batches);
    auto second = next(s.batches);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(describe(*first), "P3");
    ASSERT_EQ(describe(*second), "H9 P4");
    const auto ns = [](auto t) {
      return static_cast<unsigned __int128>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    const unsigned __int128 stamps[] = {std::get<PeaksRecord>((*first)[0]).timestamp_ns(),
                                        std::get<HealthRecord>((*second)[0]).peaks.timestamp_ns(),
                                        std::get<PeaksRecord>((*second)[1]).timestamp_ns()};
    if (keep) {
      EXPECT_TRUE(stamps[0] == 111);
      EXPECT_TRUE(stamps[1] == 222);
      EXPECT_TRUE(stamps[2] == 222);
    } else {
      for (auto t : stamps) EXPECT_TRUE(t >= ns(before) && t <= ns(after));
      EXPECT_TRUE(stamps[1] == stamps[2]);
    }
  }
}

TEST_F(ReceiverTest, UndecodableAndIgnoredDatagramsChangeNothing) {
  auto c = config(47350);
  c.batch_size = 2;
  tamsio::log::Capture capture;
  auto s = start(c);
  send_to(47350, peaks_datagram(0, 42));
  auto too_long = peaks_datagram(1, 1);
  too_long.push_back(0);                                   // 161 bytes: fills its place, 1
  send_to(47350, too_long);
  send_to(47350, std::vector<uint8_t>(12, 4));             // too small, its number 1028 far away
  std::vector<uint8_t> opaque(40, 0);
  opaque[0] = 2;
  send_to(47350, opaque);
  send_to(47350, datagram(6, 3, "sdlbytes!", 9));          // Sdl: decoded, dropped
  send_to(47350, heartbeat_datagram(0, 1));
  EXPECT_EQ(next_text(s.batches), "P42");
  EXPECT_EQ(next_text(s.batches), "H1 P0");
  const auto stats = s.receiver->stats();
  EXPECT_EQ(stats.dsp_received + stats.dsp_lost + stats.dsp_duplicates + stats.dsp_stray, 0u);
  EXPECT_EQ(stats.heartbeat_received + stats.heartbeat_lost + stats.heartbeat_duplicates, 0u);
  EXPECT_EQ(stats.undecodable, 2u);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget,
                               "Failed to parse packet: Payload size mismatch for Dsp: expected 147 bytes, got 148"));
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget,
                               "Failed to parse packet: Packet too small: expected at least 13 bytes, got 12"));
  EXPECT_EQ(capture.messages(kNimbarReceiverLogTarget).size(), 2u);
}

// A datagram of a sensor kind that cannot be decoded but whose opcode and
// sequence number can be read counts only as undecodable: it fills its place
// in its kind's sequence, so it is not also lost. One with an unknown opcode
// belongs to no stream: its number is missing from the peaks stream.
TEST_F(ReceiverTest, AnUndecodableDatagramWithItsNumberFillsItsPlace) {
  auto c = config(47352);
  c.batch_size = 64;
  auto s = start(c);
  send_to(47352, heartbeat_datagram(0, 1));
  auto cut = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  auto bad_opcode = peaks_datagram(3, 3);
  bad_opcode[0] = 7;
  send_to(47352, peaks_datagram(0, 0));
  send_to(47352, cut(peaks_datagram(1, 1), 100));   // cut short
  send_to(47352, cut(peaks_datagram(2, 2), 3));     // opcode and number only
  send_to(47352, bad_opcode);                       // unknown opcode: no stream's
  auto too_long = peaks_datagram(4, 4);
  too_long.push_back(0);
  send_to(47352, too_long);
  send_to(47352, peaks_datagram(5, 5));
  send_to(47352, cut(peaks_datagram(6, 6), 2));     // too short to read its number
  send_to(47352, peaks_datagram(7, 7));
  send_to(47352, cut(heartbeat_datagram(1, 2), 50));  // a heartbeat cut short fills its place too
  send_to(47352, heartbeat_datagram(2, 3));
  EXPECT_EQ(next_text(s.batches), "H1 P0 P0 P5 P7");
  const auto stats = s.receiver->stats();
  EXPECT_EQ(stats.undecodable, 6u);
  EXPECT_EQ(stats.dsp_received, 2u);  // 5 and 7; 0 is the first
  EXPECT_EQ(stats.dsp_lost, 2u);      // 3 (unknown opcode) and 6 (unreadable)
  EXPECT_EQ(stats.heartbeat_received, 1u);
  EXPECT_EQ(stats.heartbeat_lost, 0u);
}

// One datagram 1024 or more sequence numbers away from the stream, behind or
// ahead, is one event: counted once, kept out of the batches, and the stream
// goes on where it was. A run of consecutive numbers moves the stream there.
TEST_F(ReceiverTest, AStrayPeaksDatagramIsOneEvent) {
  auto c = config(47393);
  c.batch_size = 64;
  tamsio::log::Capture capture;
  auto s = start(c);
  send_to(47393, heartbeat_datagram(0, 1));
  uint16_t ramp = 10;
  for (uint16_t sq : {3000, 3001, 3002, 3003}) send_to(47393, peaks_datagram(sq, ramp++));
  send_to(47393, peaks_datagram(1000, 99));   // an old one re-sent, 2003 back
  send_to(47393, peaks_datagram(3004, ramp++));
  send_to(47393, peaks_datagram(4505, 98));   // 1501 ahead
  send_to(47393, peaks_datagram(3005, ramp++));
  send_to(47393, peaks_datagram(43005, 97));  // 40000 ahead
  send_to(47393, peaks_datagram(3006, ramp++));
  send_to(47393, peaks_datagram(4030, 96));   // 1024 ahead: the first number that is far
  send_to(47393, peaks_datagram(3007, ramp++));
  send_to(47393, heartbeat_datagram(1, 2));
  EXPECT_EQ(next_text(s.batches), "H1 P0 P10 P11 P12 P13 P14 P15 P16 P17");
  auto stats = s.receiver->stats();
  EXPECT_EQ(stats.dsp_stray, 4u);
  EXPECT_EQ(stats.dsp_received, 7u);
  EXPECT_EQ(stats.dsp_lost, 0u);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP stray sequence ID 1000 (stream at 3003) - discarded"));

  // An outage longer than the window's history: after a run of four the
  // stream follows it, and the numbers skipped are lost.
  // The run is one burst: a run held longer than the window's span is
  // given up as strays.
  std::vector<std::vector<uint8_t>> run;
  for (uint16_t sq : {5100, 5101, 5102, 5103, 5104}) run.push_back(peaks_datagram(sq, static_cast<uint16_t>(sq - 5080)));
  send_all(47393, run);
  send_to(47393, heartbeat_datagram(2, 3));
  EXPECT_EQ(next_text(s.batches), "H2 P0 P20 P21 P22 P23 P24");
  stats = s.receiver->stats();
  EXPECT_EQ(stats.dsp_stray, 4u);
  EXPECT_EQ(stats.dsp_received, 12u);
  EXPECT_EQ(stats.dsp_lost, 2092u);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP sequence drop detected: 3007 -> 5100 (2092 dropped)"));

  capture.clear();
  s.receiver->shutdown();
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "DSP stray datagrams: 4"));
}

// A sensor restart: the heartbeat's frame and sequence numbers go back and its
// ramp counter starts again. Counted once, and neither stream's new numbers
// count as lost.
TEST_F(ReceiverTest, ASensorRestartIsCountedNotLost) {
  auto c = config(47394);
  c.batch_size = 64;
  tamsio::log::Capture capture;
  auto s = start(c);
  // heartbeat_datagram gives ramps 1000 + frame: frames 500, 501 before,
  // frame 0 after the restart.
  send_to(47394, heartbeat_datagram(40, 500));
  for (uint16_t sq : {38000, 38001, 38002}) send_to(47394, peaks_datagram(sq, static_cast<uint16_t>(sq - 37999)));
  send_to(47394, heartbeat_datagram(41, 501));
  send_to(47394, peaks_datagram(38003, 1));
  send_to(47394, heartbeat_datagram(0, 0));
  for (uint16_t sq : {0, 1, 2}) send_to(47394, peaks_datagram(sq, static_cast<uint16_t>(sq + 1)));
  send_to(47394, heartbeat_datagram(1, 1));
  EXPECT_EQ(next_text(s.batches), "H500 P0 P1 P2 P3");
  EXPECT_EQ(next_text(s.batches), "H501 P0 P1");
  EXPECT_EQ(next_text(s.batches), "H0 P0 P1 P2 P3");
  const auto stats = s.receiver->stats();
  EXPECT_EQ(stats.sensor_restarts, 1u);
  EXPECT_EQ(stats.heartbeat_lost, 0u);
  EXPECT_EQ(stats.heartbeat_received, 3u);
  EXPECT_EQ(stats.dsp_lost, 0u);
  EXPECT_EQ(stats.dsp_stray, 0u);
  EXPECT_EQ(stats.dsp_received, 6u);
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget,
                               "Sensor restart: heartbeat frame 501 -> 0, sequence 41 -> 0, ramps 1501 -> 1000"));
  capture.clear();
  s.receiver->shutdown();
  EXPECT_TRUE(capture.contains(Level::Warn, kNimbarReceiverLogTarget, "Sensor restarts: 1"));
  EXPECT_TRUE(capture.contains(Level::Info, kNimbarReceiverLogTarget, "No Heartbeat UDP drops"));
  EXPECT_TRUE(capture.contains(Level::Info, kNimbarReceiverLogTarget, "No DSP UDP drops"));
}

// A datagram longer than the receive buffer is cut by the socket; its first
// bytes may look like a valid record, but it is refused as undecodable, its
// sequence number not taken either.
TEST_F(ReceiverTest, ADatagramCutToTheBufferIsRefused) {
  auto c = config(47355);
  c.batch_size = 2;
  c.recv_buffer_size = 277;
  tamsio::log::Capture capture;
  auto s = start(c);
  auto oversized = heartbeat_datagram(0, 8, 3);
  ASSERT_EQ(oversized.size(), 277u);
  oversized.resize(400, 0xEE);
  send_to(47355, oversized);
  send_to(47355, heartbeat_datagram(1, 9, 4));
  EXPECT_EQ(next_text(s.batches), "H9 P4");
  EXPECT_EQ(s.receiver->stats().undecodable, 1u);
  EXPECT_EQ(s.receiver->stats().heartbeat_received, 0u);  // its number is not taken: 1 is the first
  EXPECT_EQ(capture.messages(kNimbarReceiverLogTarget),
            (std::vector<std::string>{"Failed to parse packet: datagram longer than the 277-byte receive buffer"}));
}

// With the default channel, a pipeline that stops reading for 100 ms while the
// sensor streams at its own rate loses nothing: every message arrives, in
// order, once it reads again.
TEST_F(ReceiverTest, APausedPipelineLosesNothingAndCatchesUp) {
  auto c = config(47356);  // default batch size and channel capacity
  auto s = start(c);
  constexpr uint16_t kMessages = 6144;  // 100 ms of the sensor's stream
  const auto begin = std::chrono::steady_clock::now();
  for (uint16_t i = 0; i < kMessages; ++i) {
    send_to(47356, peaks_datagram(i, i));
    // Paced at the sensor's rate, one datagram every 16.384 us, in 1 ms steps.
    if (i % 61 == 60) std::this_thread::sleep_until(begin + std::chrono::microseconds(16384 * (i + 1) / 1000));
  }
  std::this_thread::sleep_until(begin + 100ms);
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().dsp_received == kMessages - 1u; }))
      << s.receiver->stats().dsp_received;
  uint16_t expected = 0;
  while (expected + 32 <= kMessages) {  // the last partial batch stays pending
    auto batch = next(s.batches);
    ASSERT_TRUE(batch.has_value()) << "after " << expected;
    for (const auto& m : *batch) ASSERT_EQ(std::get<PeaksRecord>(m).ramp_count, expected++);
  }
  const auto stats = s.receiver->stats();
  EXPECT_EQ(stats.backpressure_drops, 0u);
  EXPECT_EQ(stats.dsp_lost, 0u);
}

TEST_F(ReceiverTest, EveryDatagramIsMirroredUnchanged) {
  auto c = config(47360);
  c.batch_size = 2;
  auto mirror_rx = tamsio::udp::UdpReceiver::open(tamsio::udp::MulticastReceiverConfig{
      "239.255.43.9:47361", "239.255.43.9", "127.0.0.1", std::nullopt});
  ASSERT_TRUE(mirror_rx.has_value());
  auto mirror = UdpSender::open(tamsio::udp::MulticastSenderConfig{"127.0.0.1:0", "239.255.43.9:47361", 1});
  ASSERT_TRUE(mirror.has_value());
  auto s = start(c, std::move(*mirror));
  const std::vector<std::vector<uint8_t>> sent = {peaks_datagram(0, 1, 55), std::vector<uint8_t>(12, 9), heartbeat_datagram(0, 2)};
  for (const auto& d : sent) send_to(47360, d);
  for (const auto& d : sent) {
    std::vector<std::byte> buf(2048);
    ASSERT_TRUE(tamsio::test::wait_readable(mirror_rx->native_handle()));
    auto n = mirror_rx->recv_blocking(buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, d.size());
    EXPECT_EQ(std::memcmp(buf.data(), d.data(), d.size()), 0);  // sensor timestamps, not host ones
  }
}

TEST_F(ReceiverTest, DroppingTheChannelEndsTheTaskAfterTheNextFlush) {
  auto c = config(47370);
  c.batch_size = 2;
  tamsio::log::Capture capture;
  auto s = start(c);
  send_to(47370, peaks_datagram(0, 1));
  send_to(47370, peaks_datagram(1, 2));
  EXPECT_EQ(next_text(s.batches), "P1 P2");
  { BatchReceiver gone = std::move(s.batches); }
  send_to(47370, peaks_datagram(2, 3));
  send_to(47370, peaks_datagram(3, 4));
  ASSERT_TRUE(s.receiver->task().wait_for(5000ms));
  EXPECT_FALSE(s.receiver->task().was_aborted());
  EXPECT_EQ(s.receiver->task().failure(), std::nullopt);
  EXPECT_EQ(capture.messages(kNimbarReceiverLogTarget),
            (std::vector<std::string>{"Downstream channel closed while sending batch - shutting down receiver",
                                      "Receiver loop exiting cleanly due to downstream disconnect"}));
}

// The channel closes while the batch before a heartbeat is flushed: the loop
// ends there, once, without taking the heartbeat any further.
TEST_F(ReceiverTest, AChannelClosedAtAHeartbeatEndsTheLoopAtOnce) {
  auto c = config(47371);
  c.batch_size = 8;
  auto status = std::make_shared<tamsio::nimbar::SensorStatusSlot>();
  tamsio::log::Capture capture;
  auto s = start(c, std::nullopt, status);
  send_to(47371, peaks_datagram(0, 1));
  send_to(47371, peaks_datagram(1, 2));
  ASSERT_TRUE(wait_until([&] { return s.receiver->stats().dsp_received == 1; }));  // both wait in the batch
  { BatchReceiver gone = std::move(s.batches); }
  send_to(47371, heartbeat_datagram(0, 5, 0));
  ASSERT_TRUE(s.receiver->task().wait_for(5000ms));
  EXPECT_FALSE(s.receiver->task().was_aborted());
  EXPECT_EQ(capture.messages(kNimbarReceiverLogTarget),
            (std::vector<std::string>{"Downstream channel closed while sending batch - shutting down receiver",
                                      "Receiver loop exiting cleanly due to downstream disconnect"}));
  EXPECT_FALSE(status->read().has_value());
}

TEST_F(ReceiverTest, DroppingTheReceiverAbortsItsTask) {
  auto c = config(47380);
  auto s = start(c);
  auto task = s.receiver->task();
  EXPECT_FALSE(task.is_finished());
  s.receiver.reset();
  ASSERT_TRUE(task.wait_for(5000ms));
  EXPECT_TRUE(task.was_aborted());
}

TEST_F(ReceiverTest, TrackersRecordOnlyInEvaluationMode) {
  for (bool eval : {false, true}) {
    auto c = config(eval ? 47391 : 47390);
    c.batch_size = 2;
    auto s = start(c, std::nullopt, nullptr, eval);
    EXPECT_EQ(s.receiver->dsp_tracker().name(), "NimbarReceiver - DSP");
    EXPECT_EQ(s.receiver->heartbeat_tracker().name(), "NimbarReceiver - heartbeat");
    EXPECT_EQ(s.receiver->heartbeat_tracker().interval().min(), eval ? 50000u : 0u);
    send_to(eval ? 47391 : 47390, peaks_datagram(0, 1));
    send_to(eval ? 47391 : 47390, peaks_datagram(1, 2));
    ASSERT_TRUE(next(s.batches).has_value());
    EXPECT_EQ(s.receiver->dsp_tracker().latency().count(), eval ? 2u : 0u);
    EXPECT_EQ(s.receiver->dsp_tracker().latency().sum(), 0u);  // the receive time is its own reference
    EXPECT_EQ(s.receiver->dsp_tracker().interval().count(), eval ? 1u : 0u);
  }
}
