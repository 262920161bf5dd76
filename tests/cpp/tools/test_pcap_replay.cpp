// tamsio-pcap's capture reading, pacing, loop continuation and stamping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbar_receiver/sensor_packet.hpp"
#include "tools/pcap_replay.hpp"

namespace fs = std::filesystem;
using namespace tamsio::tools::pcap;

namespace {

// Appends the low n bytes of v, least significant first.
void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One packet record. The three change fields push a header field away from the bytes actually
// written, to build damaged records.
struct PcapRecordSpec {
  uint32_t seconds = 1;
  uint32_t fraction = 0;        // microseconds
  std::vector<uint8_t> payload;  // the UDP payload
  int udp_length_change = 0;     // added to the UDP length field
  int captured_change = 0;       // added to the captured length field (bytes unchanged)
  int original_change = 0;       // added to the original length field
};

// A classic microsecond pcap file of raw IPv4 UDP packets.
std::vector<uint8_t> pcap_file(const std::vector<PcapRecordSpec>& records, uint32_t snaplen = 65535) {
  std::vector<uint8_t> out;
  // Writes the 24-byte global header: microsecond magic, version 2.4, zeroed zone and accuracy,
  // snapshot length and link type 101. Records therefore begin at byte 24.
  put_le(out, 0xa1b2c3d4, 4);
  put_le(out, 2, 2);
  put_le(out, 4, 2);
  put_le(out, 0, 8);
  put_le(out, snaplen, 4);
  put_le(out, 101, 4);  // raw IPv4
  for (const auto& r : records) {
    // Builds a 20-byte IPv4 header (0x45: version 4, five words) with protocol 17 at byte 9,
    // followed by the 8-byte UDP header. The UDP length is big-endian at bytes 24 and 25;
    // addresses, ports and checksum stay zero.
    std::vector<uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[9] = 17;
    const size_t udp_length = 8 + r.payload.size() + r.udp_length_change;
    packet[24] = static_cast<uint8_t>(udp_length >> 8);
    packet[25] = static_cast<uint8_t>(udp_length);
    packet.insert(packet.end(), r.payload.begin(), r.payload.end());
    put_le(out, r.seconds, 4);
    put_le(out, r.fraction, 4);
    // Each record header is 16 bytes. With a 4-byte payload the packet is 32 bytes, so record 1
    // starts at 24 + 16 + 32 = 72, the offset the damage tests expect.
    put_le(out, packet.size() + r.captured_change, 4);
    put_le(out, packet.size() + r.original_change, 4);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// Writes each capture to a new numbered file in a per-process temporary directory, which TearDown
// removes.
class PcapReplayFiles : public ::testing::Test {
 protected:
  std::string write(const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / ("capture" + std::to_string(count_++) + ".pcap");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_ = [] {
    auto d = fs::temp_directory_path() / ("tamsio_pcap_replay_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  int count_ = 0;
};

// The payloads (as bytes) and times a reader gives, or its error.
struct ReadOut {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<int64_t> times;
  std::string error;
  uint64_t bad_udp = 0;
};

// Reads until next reports false (the end) or an error, whose chain text is kept. The bad UDP
// length count is read after the loop, so it covers every record seen.
ReadOut read_all(const std::string& path) {
  ReadOut out;
  auto reader = CaptureReader::open(path, std::nullopt);
  if (!reader) {
    out.error = reader.error().chain();
    return out;
  }
  ReplayRecord r;
  for (;;) {
    auto got = (*reader)->next(r);
    if (!got) {
      out.error = got.error().chain();
      break;
    }
    if (!*got) break;
    out.payloads.emplace_back(r.payload.begin(), r.payload.end());
    out.times.push_back(r.time_ns);
  }
  out.bad_udp = (*reader)->bad_udp_length();
  return out;
}

}  // namespace

TEST_F(PcapReplayFiles, ARecordWithABadUdpLengthIsSkippedAndCounted) {
  // Record 2 claims 9 more UDP bytes than it carries, so it is skipped and counted. Record 3
  // claims 2 fewer: 8 + 3 - 2 = 9, so one payload byte survives. Times are seconds × 10^9 plus the
  // fraction × 1000 ns.
  const auto path = write(pcap_file({{.fraction = 1, .payload = {1, 2, 3}},
                                     {.fraction = 2, .payload = {4, 5}, .udp_length_change = 9},
                                     {.fraction = 3, .payload = {6, 6, 6}, .udp_length_change = -2}}));
  const auto out = read_all(path);
  EXPECT_EQ(out.error, "");
  ASSERT_EQ(out.payloads.size(), 2u);
  EXPECT_EQ(out.payloads[0], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(out.payloads[1], (std::vector<uint8_t>{6}));  // the UDP length covers only what it says
  EXPECT_EQ(out.times, (std::vector<int64_t>{1'000'001'000, 1'000'003'000}));
  EXPECT_EQ(out.bad_udp, 1u);
}

TEST_F(PcapReplayFiles, ImpossibleRecordHeadersAreRefusedNamingTheRecord) {
  struct Case {
    std::vector<PcapRecordSpec> records;
    uint32_t snaplen;
    std::string error;
  };
  const std::vector<uint8_t> p{1, 2, 3, 4};
  // Each row breaks one rule: a fraction of 1000000 microseconds, a 32-byte capture above a
  // 20-byte snapshot length, and an original length one below the captured one.
  const std::vector<Case> cases = {
      {{{.payload = p}, {.fraction = 1'000'000, .payload = p}}, 65535,
       "damaged: record 1 at byte 72: fraction of a second 1000000 is above 999999"},
      {{{.payload = p}}, 20, "damaged: record 0 at byte 24: captured length 32 is above the snapshot length 20"},
      {{{.payload = p, .original_change = -1}}, 65535,
       "damaged: record 0 at byte 24: captured length 32 is above the packet's length 31"},
  };
  for (const auto& c : cases) {
    const auto path = write(pcap_file(c.records, c.snaplen));
    // Each error is prefixed by the path of its file.
    EXPECT_EQ(read_all(path).error, path + ": " + c.error);
  }
}

TEST_F(PcapReplayFiles, AFifoIsReadAsItIsWrittenAndAnInterruptEndsTheWaitForItsWriter) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bytes = pcap_file({{.payload = {7, 7}}, {.payload = {8}}});
  // The writer opens the FIFO on its own thread, because an open for reading waits for a writer
  // and the two must meet.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); });
  const auto out = read_all(fifo);
  writer.join();
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.payloads.size(), 2u);

  // No writer: the open waits until a signal arrives and the caller says stop.
  struct sigaction action {}, previous{};
  // The handler does nothing and sa_flags stays zero, so there is no SA_RESTART. A blocked open
  // therefore returns with EINTR, and the reader then asks the stop callback.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> stop{false};
  std::string error;
  std::thread reader([&] {
    auto r = CaptureReader::open(fifo, std::nullopt, [&] { return stop.load(); });
    error = r ? "opened" : r.error().chain();
  });
  const pthread_t handle = reader.native_handle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  // The signal is repeated because the first one may arrive before the thread blocks in open. stop
  // is already true, so any interrupted open should end.
  for (int i = 0; i < 200 && error.empty(); ++i) {
    pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Opening for writing releases a reader that is still blocked, so join cannot hang; the
  // expectation below then fails.
  if (error.empty()) std::ofstream(fifo).close();  // let the thread go before failing
  reader.join();
  // Restores the earlier SIGUSR1 handler so that later tests see the process unchanged.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(error, "interrupted");
}

TEST(PassClock, AStepBackInTimeCountsAsNoTimeAndAPassNeverRunsBackwards) {
  // Traced: offsets count from the pass's first stamp. 1400 adds 400, 900 steps back and adds
  // nothing, 1000 adds 100 from 900, and the huge step back again adds nothing. end_pass adds 500
  // / 4, the 500 of time spread over the four steps. The next offset then starts a new pass at 0.
  PassClock clock;
  EXPECT_EQ(clock.offset(1'000), 0);
  EXPECT_EQ(clock.offset(1'400), 400);
  EXPECT_EQ(clock.offset(900), 400);  // back by 500
  EXPECT_EQ(clock.offset(1'000), 500);
  EXPECT_EQ(clock.offset(-5'000'000), 500);
  EXPECT_EQ(clock.end_pass(), 500 + 500 / 4);  // the span and one typical gap
  EXPECT_EQ(clock.offset(77), 0);               // a new pass
  EXPECT_EQ(clock.end_pass(), 0);
}

TEST(PassClock, ScaledOffsetsStayWithinAClocksRange) {
  // The offset is divided by the rate: 1000 at rate 2 is 500, and at kMinRate it is 1000000.
  // INT64_MAX at kMinRate is capped at 10^18 rather than overflowing. At kMaxRate it lands within
  // double rounding of INT64_MAX / 1000.
  EXPECT_EQ(scaled_ns(1'000, 2.0), 500);
  EXPECT_EQ(scaled_ns(1'000, kMinRate), 1'000'000);
  EXPECT_EQ(scaled_ns(INT64_MAX, kMinRate), 1'000'000'000'000'000'000);
  EXPECT_NEAR(static_cast<double>(scaled_ns(INT64_MAX, kMaxRate)), static_cast<double>(INT64_MAX / 1000), 2048);
}

TEST(NonDecreasingStamp, AStepBackIsWrittenAsTheLastTime) {
  // Each written stamp is the largest kernel time so far: 300 and 1999 after 2000 both give 2000,
  // and equal times pass unchanged.
  NonDecreasingStamp stamp;
  const std::vector<std::pair<int64_t, int64_t>> steps = {
      {1'000, 1'000}, {1'000, 1'000}, {2'000, 2'000}, {300, 2'000}, {1'999, 2'000}, {2'001, 2'001}, {0, 2'001}};
  for (const auto& [kernel, written] : steps) EXPECT_EQ(stamp(kernel), written) << kernel;
}

namespace {

using namespace tamsio::nimbar;

// A zeroed peaks datagram with the opcode at byte 0, a little-endian 16-bit sequence at bytes 1
// and 2, and a little-endian 64-bit time at bytes 11 to 18.
std::vector<uint8_t> peaks_datagram(uint16_t sequence, uint64_t time_ns) {
  std::vector<uint8_t> d(kPeaksPacketSize, 0);
  d[0] = kOpcodeDsp;
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = static_cast<uint8_t>(sequence >> 8);
  for (size_t i = 0; i < 8; ++i) d[11 + i] = static_cast<uint8_t>(time_ns >> (8 * i));
  return d;
}

// A health datagram carries its frame counter and its time at offsets 92 and 117 past byte 11,
// both little-endian.
std::vector<uint8_t> health_datagram(uint16_t sequence, uint64_t frame, uint64_t time_ns) {
  std::vector<uint8_t> d(kHealthPacketSize, 0);
  d[0] = kOpcodeHealth;
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = static_cast<uint8_t>(sequence >> 8);
  for (size_t i = 0; i < 8; ++i) d[11 + 92 + i] = static_cast<uint8_t>(frame >> (8 * i));
  for (size_t i = 0; i < 8; ++i) d[11 + 117 + i] = static_cast<uint8_t>(time_ns >> (8 * i));
  return d;
}

// std::get throws bad_variant_access if the parsed payload is another record type, which fails the
// test.
template <class Record>
Record decoded(const std::vector<uint8_t>& d) {
  auto p = parse_packet(d);
  EXPECT_TRUE(p.has_value());
  return std::get<Record>(p->payload);
}

uint16_t sequence_of(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[1] | d[2] << 8); }

}  // namespace

TEST(LoopContinuation, EachPassCarriesOnTheSequenceNumbersFrameCountersAndRampTimes) {
  // Sequences per opcode in one pass: health 100 and 101, peaks 65534, 65535 and 0, and one
  // opcode-1 datagram numbered 9.
  const uint64_t t0 = 1'767'225'600'000'000'000;
  // One pass: peaks 65534, 65535, 0 (a wrap) and a heartbeat of frame 7, then frame 8.
  const std::vector<std::vector<uint8_t>> capture = {
      health_datagram(100, 7, t0), peaks_datagram(65534, t0 + 10), peaks_datagram(65535, t0 + 20),
      health_datagram(101, 8, t0 + 30), peaks_datagram(0, t0 + 40), {1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  LoopContinuation loop;
  for (auto d : capture) {
    const auto before = d;
    loop.apply(d);
    EXPECT_EQ(d, before) << "the first pass goes as recorded";
  }
  const int64_t period = 50;
  // Each pass advances every opcode's sequence by that opcode's count in the pass, modulo 65536:
  // health by 2, peaks by 3, opcode 1 by one. It also advances the health frame counters by 2 and
  // every shifted time by the period.
  for (uint64_t pass = 1; pass <= 2; ++pass) {
    loop.end_pass(period);
    std::vector<std::vector<uint8_t>> sent = capture;
    for (auto& d : sent) loop.apply(d);
    EXPECT_EQ(sequence_of(sent[0]), 100 + 2 * pass);
    EXPECT_EQ(sequence_of(sent[1]), static_cast<uint16_t>(65534 + 3 * pass));
    EXPECT_EQ(sequence_of(sent[4]), static_cast<uint16_t>(3 * pass));
    EXPECT_EQ(sequence_of(sent[5]), 9 + pass);  // one datagram of opcode 1 per pass
    EXPECT_EQ(decoded<HealthRecord>(sent[0]).frame, 7 + 2 * pass);
    EXPECT_EQ(decoded<HealthRecord>(sent[3]).frame, 8 + 2 * pass);
    EXPECT_EQ(decoded<HealthRecord>(sent[3]).peaks.timestamp_ns(), t0 + 30 + period * pass);
    EXPECT_EQ(decoded<PeaksRecord>(sent[2]).timestamp_ns(), t0 + 20 + period * pass);
    // Everything else as recorded.
    auto back = sent[2];
    // Copying back the sequence bytes and the 12 bytes from byte 11 on must restore the capture
    // exactly, showing that nothing else is rewritten.
    std::memcpy(back.data() + 1, capture[2].data() + 1, 2);
    std::memcpy(back.data() + 11, capture[2].data() + 11, 12);
    EXPECT_EQ(back, capture[2]);
  }
}
