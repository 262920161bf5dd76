#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "nimbar_sim/sensor_stream.hpp"
#include "peak_decoder.hpp"

using namespace tamsio::nimbar_sim;

namespace {

struct FaultRun {
  std::vector<Datagram> out;
  StreamCounts counts;
};

FaultRun run(const FaultConfig& faults, int frames = 20, uint16_t peaks_per_frame = 512) {
  StreamConfig config;
  config.scan.peaks_per_frame = peaks_per_frame;
  config.faults = faults;
  auto stream = SensorStream::create(config);
  EXPECT_TRUE(stream.has_value());
  FaultRun r;
  for (int f = 0; f < frames; ++f) stream->next_frame(r.out);
  stream->finish(r.out);
  r.counts = stream->counts();
  return r;
}

// What a receiver can tell from the datagrams alone, counted independently
// of the injector.
struct Observed {
  uint64_t invalid_opcode = 0, truncated = 0, duplicates = 0, out_of_order = 0, missing = 0;
  uint64_t heartbeats = 0, peaks = 0;
};

Observed observe(const std::vector<Datagram>& out, uint64_t generated_peaks) {
  Observed o;
  std::set<uint16_t> seen;
  bool have_prev = false;
  uint16_t prev = 0;
  for (const auto& d : out) {
    const uint8_t op = d.bytes[0];
    if (d.kind == DatagramKind::Heartbeat) {
      ++o.heartbeats;
      continue;
    }
    ++o.peaks;
    if (op != 4) {
      EXPECT_TRUE(op == 0 || op >= 7) << int(op);
      EXPECT_EQ(d.size, 160);
      ++o.invalid_opcode;
    } else if (d.size != 160) {
      EXPECT_GE(d.size, 1);
      EXPECT_LT(d.size, 160);
      ++o.truncated;
    }
    const uint16_t s = d.sequence();
    if (have_prev && s == prev) ++o.duplicates;
    if (have_prev && static_cast<uint16_t>(s - prev) > 0x8000) ++o.out_of_order;
    seen.insert(s);
    prev = s;
    have_prev = true;
  }
  o.missing = generated_peaks - seen.size();
  return o;
}

}  // namespace

TEST(FaultInjector, CountsEveryFaultItInjectsExactly) {
  FaultConfig faults;
  faults.seed = 7;
  faults.loss = 0.01;
  faults.duplicate = 0.02;
  faults.reorder = 0.01;
  faults.corrupt = 0.005;
  faults.truncate = 0.005;
  faults.lost_heartbeats = {3, 11};
  const FaultRun r = run(faults);
  const FaultCounts& c = r.counts.faults;
  const uint64_t generated_peaks = 20 * 511;

  // Each kind of fault actually happened, about as often as asked.
  EXPECT_NEAR(static_cast<double>(c.peaks_lost), 0.01 * generated_peaks, 40);
  EXPECT_NEAR(static_cast<double>(c.duplicated), 0.02 * generated_peaks, 50);
  EXPECT_GT(c.reordered, 50u);
  EXPECT_GT(c.corrupted, 20u);
  EXPECT_GT(c.truncated, 20u);
  EXPECT_EQ(c.heartbeats_lost, 2u);
  EXPECT_EQ(c.restarts, 0u);

  const Observed o = observe(r.out, generated_peaks);
  EXPECT_EQ(o.invalid_opcode, c.corrupted);
  EXPECT_EQ(o.truncated, c.truncated);
  EXPECT_EQ(o.duplicates, c.duplicated);
  EXPECT_EQ(o.out_of_order, c.reordered);
  EXPECT_EQ(o.missing, c.peaks_lost);
  EXPECT_EQ(o.heartbeats, 18u);
  EXPECT_EQ(r.counts.heartbeats_sent, 18u);
  EXPECT_EQ(o.peaks, r.counts.peaks_sent);
  EXPECT_EQ(r.counts.peaks_sent, generated_peaks - c.peaks_lost + c.duplicated);
}

TEST(FaultInjector, SameSeedSameDamageOtherSeedOtherDamage) {
  FaultConfig faults;
  faults.loss = 0.05;
  faults.reorder = 0.05;
  faults.truncate = 0.05;
  faults.seed = 99;
  const FaultRun a = run(faults, 4), b = run(faults, 4);
  faults.seed = 100;
  const FaultRun c = run(faults, 4);
  ASSERT_EQ(a.out.size(), b.out.size());
  for (size_t i = 0; i < a.out.size(); ++i) {
    ASSERT_EQ(a.out[i].size, b.out[i].size);
    ASSERT_TRUE(std::equal(a.out[i].view().begin(), a.out[i].view().end(), b.out[i].view().begin()));
  }
  EXPECT_EQ(a.counts.faults, b.counts.faults);
  EXPECT_NE(a.counts.faults, c.counts.faults);
}

TEST(FaultInjector, OneFaultsSettingDoesNotMoveTheOthers) {
  // The draws per datagram are fixed, so adding duplicates on top of losses
  // keeps the very same datagrams lost.
  auto lost_sequences = [](const FaultRun& r) {
    std::set<uint16_t> seen;
    for (const auto& d : r.out) if (d.kind == DatagramKind::Peaks) seen.insert(d.sequence());
    std::set<uint16_t> lost;
    for (uint16_t s = 0; s < 4 * 511; ++s) if (!seen.count(s)) lost.insert(s);
    return lost;
  };
  FaultConfig faults;
  faults.loss = 0.05;
  const FaultRun a = run(faults, 4);
  faults.duplicate = 0.1;
  const FaultRun b = run(faults, 4);
  EXPECT_FALSE(lost_sequences(a).empty());
  EXPECT_EQ(lost_sequences(a), lost_sequences(b));
}

TEST(FaultInjector, SwapsNeverCrossAFrameStart) {
  FaultConfig faults;
  faults.reorder = 1.0;  // every peaks datagram wants to swap
  const FaultRun r = run(faults, 3, 8);
  // Per frame: the heartbeat, then 7 peaks in which three swaps fit; the
  // seventh goes out last, unswapped, before the next heartbeat.
  std::vector<uint16_t> seq;
  for (const auto& d : r.out) seq.push_back(d.kind == DatagramKind::Heartbeat ? 60000 + d.sequence() : d.sequence());
  const std::vector<uint16_t> frame0{60000, 1, 0, 3, 2, 5, 4, 6};
  EXPECT_EQ(std::vector<uint16_t>(seq.begin(), seq.begin() + 8), frame0);
  EXPECT_EQ(seq[8], 60001);
  EXPECT_EQ(r.counts.faults.reordered, 9u);
}

// With a distance, a held datagram goes out after up to that many later peaks
// datagrams; allowed to, it crosses heartbeats. Every datagram still goes out
// once, and the reordered count is exactly the datagrams that went out after
// a later-numbered one.
TEST(FaultInjector, ReorderDistanceAndHeartbeatCrossing) {
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across heartbeats" : "within frames");
    FaultConfig faults;
    faults.seed = 4;
    faults.reorder = 0.2;
    faults.reorder_distance = 5;
    faults.reorder_across_heartbeats = across;
    const FaultRun r = run(faults, 12, 64);
    const uint64_t generated_peaks = 12 * 63;

    std::vector<uint16_t> peaks;
    size_t crossed = 0;  // peaks that went out after the next frame's heartbeat
    uint16_t frame_end = 62;  // last peaks sequence number of the frame in progress
    bool after_heartbeat = false;
    for (const auto& d : r.out) {
      if (d.kind == DatagramKind::Heartbeat) {
        if (after_heartbeat) frame_end = static_cast<uint16_t>(frame_end + 63);
        after_heartbeat = true;
        continue;
      }
      peaks.push_back(d.sequence());
      if (after_heartbeat && d.sequence() + 63 <= frame_end) ++crossed;
    }
    ASSERT_EQ(peaks.size(), generated_peaks);
    EXPECT_EQ(std::set<uint16_t>(peaks.begin(), peaks.end()).size(), generated_peaks);
    size_t displaced = 0, farthest = 0;
    for (size_t i = 0; i < peaks.size(); ++i) {
      size_t later_before = 0;
      for (size_t k = 0; k < i; ++k) later_before += peaks[k] > peaks[i];
      displaced += later_before > 0;
      farthest = std::max(farthest, later_before);
    }
    EXPECT_EQ(displaced, r.counts.faults.reordered);
    EXPECT_GT(r.counts.faults.reordered, 50u);
    EXPECT_LE(farthest, 5u);
    EXPECT_GT(farthest, 1u);
    EXPECT_EQ(crossed > 0, across);
  }
}

TEST(FaultInjector, ReorderDistanceIsBounded) {
  for (const uint32_t distance : {0u, 1025u}) {
    FaultConfig faults;
    faults.reorder_distance = distance;
    EXPECT_EQ(validate(faults).error().message(),
              fmt::format("reorder distance must be within [1, 1024], got {}", distance));
  }
}
