/*
 * Tests for NimbarBridge, which turns a stream of receiver messages (heartbeats and up- and
 * down-ramp peak records) into pipeline items: peak pairs, frame boundaries and dropped-pair
 * markers. Each test builds a bridge through make_bridge and feeds it messages made by the fixture
 * helpers. It then checks the items process returns, the ramp counters, the velocity-correction
 * direction, and the lines logged on the bridge's log target. Each Capture is created before the
 * bridge it observes and outlives it, so the shutdown lines logged when the bridge is destroyed
 * are recorded too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_pipeline/nimbar_bridge.hpp"
#include "pipeline_fixtures.hpp"

using tamsio::kNimbarBridgeLogTarget;

using namespace pipeline_fixtures;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {
using Items = std::vector<std::string>;

// Builds a bridge with only the ramp limit, the discard threshold and the velocity tables varying;
// bounds are default and the last create argument is always nullopt. A failed creation is rethrown
// as std::runtime_error carrying the error's message, so a bad configuration fails the calling
// test loudly instead of yielding an unusable bridge.
NimbarBridge make_bridge(std::optional<uint16_t> peaks_per_frame = std::nullopt,
                         std::optional<uint16_t> discard_first_n = std::nullopt,
                         const std::optional<VelocityCorrection>& velocity = std::nullopt) {
  // Both framing fields are assigned even when nullopt, so an absent argument means no ramp limit
  // and no discarding, whatever DspConfig's defaults are.
  DspConfig config;
  config.peaks_per_frame = peaks_per_frame;
  config.discard_first_n_peaks = discard_first_n;
  auto bridge = NimbarBridge::create(config, PointBounds{}, velocity, std::nullopt);
  if (!bridge) throw std::runtime_error(bridge.error().message());
  // The bridge is moved out of the creation result; NimbarBridge is returned by value, and the
  // move test below relies on it being movable.
  return std::move(*bridge);
}

// Keeps, in logging order, only the messages at the given level on the bridge's own target, so
// lines from other components never disturb the comparisons.
std::vector<std::string> records_at(const Capture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == level && r.target == kNimbarBridgeLogTarget) out.push_back(r.message);
  }
  return out;
}

// One scripted input: the message fed to process and the items it must yield, written the way
// describe renders them ("pair N", "boundary N", "dropped N"). An empty list means the message
// yields nothing.
struct Step {
  ReceiverMessage message;
  Items items;
};

// One scripted scenario. The brace order used in the table is name, ramp limit, discard threshold,
// steps, then the expected frame index, ramps received, dropped and duplicate counts, warnings,
// and late count.
struct ScriptCase {
  const char* name;
  std::optional<uint16_t> peaks_per_frame;
  std::optional<uint16_t> discard_first_n;
  std::vector<Step> steps;
  uint32_t frame_index;
  uint64_t received;
  uint64_t dropped;
  uint64_t duplicates;
  std::vector<std::string> warnings;  // every warning, in order
  // Defaults to zero so the many cases without out-of-order ramps can leave it off their
  // initializer.
  uint64_t late = 0;
};

}  // namespace

TEST(NimbarBridge, ScriptedSequences) {
  // Ramp limit 100 makes 99 the last ramp of a frame, as the "max=99" warnings show. Without a
  // limit, only a lower ramp count (rollover) or the next heartbeat ends a frame. Cases are
  // grouped by theme: startup, drops, duplicates and invalid counts, pairing failures, heartbeat
  // resyncs, late ramps, and ramps the receiver marks late.
  const ScriptCase cases[] = {
      {"nothing before the first heartbeat",
       100,
       std::nullopt,
       {{up(0), {}}, {down(1), {}}, {up(40), {}}, {heartbeat(5), {}}, {up(2), {}}, {down(3), {"pair 2"}}},
       5, 1, 0, 0, {}},
      {"rollover without a ramp limit",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}},
        {up(0), {}},
        {down(1), {"pair 0"}},
        {up(2), {}},
        {down(3), {"pair 2"}},
        {up(0), {"boundary 5"}},
        {down(1), {"pair 0"}}},
       6, 0, 0, 0, {}},
      {"frame ends at the ramp limit, no second boundary on wrap",
       100,
       std::nullopt,
       {{heartbeat(5), {}},
        {up(98), {}},
        {down(99), {"pair 98", "boundary 5"}},
        {up(0), {}},
        {down(1), {"pair 0"}}},
       6, 3, 0, 0, {}},
      {"97 then 1 with limit 99: rollover, then three ramps missing as two pairs",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {down(1), {"boundary 5", "dropped 2"}}},
       6, 2, 3, 0, {"Ramp drop detected: 97 -> 1 (3 dropped)"}},
      {"one missing ramp before an up-ramp; the later up-ramp replaces the pending one",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(12), {"dropped 1"}}, {down(13), {"pair 12"}}},
       5, 2, 1, 0, {"Ramp drop detected: 10 -> 12 (1 dropped)"}},
      {"up, up, down without a ramp limit pairs the second silently",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(12), {}}, {down(13), {"pair 12"}}},
       5, 0, 0, 0, {}},
      {"discard-first-n ignores low ramps entirely",
       std::nullopt,
       4,
       {{heartbeat(5), {}},
        {up(0), {}},
        {down(1), {}},
        {up(2), {}},
        {down(3), {}},
        {up(4), {}},
        {down(5), {"pair 4"}},
        {up(2), {}},
        {up(6), {}},
        {down(7), {"pair 6"}},
        {up(4), {"boundary 5"}}},
       6, 0, 0, 0, {}},
      {"ramp count 65535 is discarded",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(65535), {}}, {down(11), {"pair 10"}}},
       5, 1, 0, 0, {"Ramp count hit u16::MAX - discarding message"}},
      {"duplicate ramp count",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(10), {}}, {down(11), {"pair 10"}}},
       5, 1, 0, 1, {"Duplicate ramp count: 10 -> 10"}},
      {"ramp counts beyond the limit count nothing",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(150), {}}, {down(151), {"pair 150"}}},
       5, 0, 0, 0,
       {"Invalid ramp count values: 10 -> 150, max=99 - current value 150 exceeds max 99",
        "Invalid ramp count values: 150 -> 151, max=99 - previous value 150 exceeds max 99"}},
      {"pairing failures clear the pending up-ramp",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}},
        {up(10), {}},
        {down(12), {}},
        {down(13), {}},
        {up(20, 0), {}},
        {down(21, 1), {}},
        {up(30, 0, 0), {}},
        {down(31, 0, 5), {}},
        {up(40), {}},
        {down(41), {"pair 40"}}},
       5, 0, 0, 0,
       {"Cannot pair peaks: ramps 10 and 12 due to RampCountMismatch",
        "Cannot pair peaks: ramps 20 and 21 due to SwitchSettingMismatch",
        "Cannot pair peaks: ramps 30 and 31 due to BeamsteerMismatch"}},
      {"invalid waveform",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {peaks(11, 2), {}}, {down(12), {}}},
       5, 0, 0, 0,
       {"Received peak - not identified as valid up or down ramp",
        "Cannot pair peaks: ramps 10 and 12 due to RampCountMismatch"}},
      {"heartbeats 5, 5: duplicate",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {heartbeat(5), {}}},
       5, 0, 0, 0, {"Received duplicate heartbeat for frame 5"}},
      {"heartbeats 5, 8: missed two, frame index resynced",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {heartbeat(8), {}}},
       8, 0, 0, 0,
       {"Missed 2 heartbeat(s): expected frame 6, got 8",
        "Frame count mismatch in latest heartbeat: Resyncing frame index 5 -> 8"}},
      {"heartbeats 8, 3: backwards",
       std::nullopt,
       std::nullopt,
       {{heartbeat(8), {}}, {heartbeat(3), {}}},
       3, 0, 0, 0, {"Heartbeat went backwards. Resyncing frame_index 8 -> 3"}},
      {"heartbeat in step with the frames",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(3), {}}, {up(0), {"boundary 5"}}, {heartbeat(6), {}}},
       6, 0, 0, 0, {}},
      {"without a ramp limit the next heartbeat ends the frame; its ramp 0 is no rollover",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}},
        {up(0), {}},
        {down(1), {"pair 0"}},
        {up(2), {}},
        {down(3), {"pair 2"}},
        {heartbeat(6), {"boundary 5"}},
        {up(0), {}},
        {down(1), {"pair 0"}},
        {heartbeat(7), {"boundary 6"}}},
       7, 0, 0, 0, {}},
      {"with a ramp limit, a heartbeat ends a frame whose last ramps were lost",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {heartbeat(6), {"boundary 5"}}, {up(0), {"dropped 1"}}},
       6, 2, 2, 0, {"Ramp drop detected: 97 -> 0 (2 dropped)"}},
      {"with a ramp limit, the heartbeat after a complete frame ends nothing",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(98), {}}, {down(99), {"pair 98", "boundary 5"}}, {heartbeat(6), {}}, {up(0), {}}},
       6, 2, 0, 0, {}},
      {"a lost heartbeat: the rollover ends one frame, the next heartbeat the other",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(2), {}}, {up(0), {"boundary 5"}}, {up(2), {}}, {heartbeat(7), {"boundary 6"}}, {up(0), {}}},
       7, 0, 0, 0, {"Missed 1 heartbeat(s): expected frame 6, got 7"}},
      {"a sensor restart ends the frame in progress under its own index",
       std::nullopt,
       std::nullopt,
       {{heartbeat(8), {}}, {up(2), {}}, {heartbeat(3), {"boundary 8"}}, {up(0), {}}},
       3, 0, 0, 0, {"Heartbeat went backwards. Resyncing frame_index 9 -> 3"}},
      // Ramps that arrive out of order end no frame and count as late; the
      // frames, their indices and the drop counts stay those of the stream
      // in order, but for the one pair the late ramp belonged to.
      {"adjacent swap mid-frame: the late ramp ends nothing",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(12), {}}, {down(11), {}}, {down(13), {"pair 12"}}, {up(14), {}},
        {down(15), {"pair 14"}}},
       5, 0, 0, 0, {"Late ramp count: 12 -> 11"}, 1},
      {"adjacent swap mid-frame with a ramp limit: its pair counts as dropped, once",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {up(12), {"dropped 1"}}, {down(11), {}}, {down(13), {"pair 12"}}},
       5, 2, 1, 0, {"Ramp drop detected: 10 -> 12 (1 dropped)", "Late ramp count: 12 -> 11"}, 1},
      {"a late ramp far back in the frame",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(60), {}}, {down(61), {"pair 60"}}, {down(41), {}}, {up(62), {}}, {down(63), {"pair 62"}}},
       5, 0, 0, 0, {"Late ramp count: 61 -> 41"}, 1},
      {"the frame's last ramp after the next heartbeat: late, the new frame goes on",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {up(98), {}}, {heartbeat(6), {"boundary 5"}},
        {up(0), {}}, {down(99), {}}, {down(1), {"pair 0"}}, {up(2), {}}, {down(3), {"pair 2"}},
        {heartbeat(7), {"boundary 6"}}},
       7, 0, 0, 0, {"Late ramp count: 0 -> 99"}, 1},
      {"the frame's last ramp after the next heartbeat, with a ramp limit",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {up(98), {}}, {heartbeat(6), {"boundary 5"}},
        {up(0), {"dropped 1"}}, {down(99), {}}, {down(1), {"pair 0"}}},
       6, 4, 1, 0, {"Ramp drop detected: 98 -> 0 (1 dropped)", "Late ramp count: 0 -> 99"}, 1},
      {"a heartbeat overtaken by its frame's first ramp: one boundary, its ramp 0 late",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {up(98), {}}, {down(99), {"pair 98"}},
        {down(1), {"boundary 5"}}, {heartbeat(6), {}}, {up(0), {}}, {up(2), {}}, {down(3), {"pair 2"}},
        {heartbeat(7), {"boundary 6"}}},
       7, 0, 0, 0, {"Late ramp count: 1 -> 0"}, 1},
      {"a true rollover after a lost heartbeat (its ramp 0 lost with it)",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {up(98), {}}, {down(99), {"pair 98"}},
        {down(1), {"boundary 5"}}, {up(2), {}}, {down(3), {"pair 2"}}, {heartbeat(7), {"boundary 6"}}, {up(0), {}}},
       7, 0, 0, 0, {"Missed 1 heartbeat(s): expected frame 6, got 7"}},
      {"a true rollover after a lost heartbeat, with a ramp limit",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(98), {}}, {down(99), {"pair 98", "boundary 5"}}, {down(1), {"dropped 1"}},
        {up(2), {}}, {down(3), {"pair 2"}}},
       6, 4, 1, 0, {"Ramp drop detected: 99 -> 1 (1 dropped)"}},
      {"a lost heartbeat and the new frame's first 40 ramps: a new frame, not a late ramp",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {down(41), {"boundary 5"}}, {up(42), {}},
        {down(43), {"pair 42"}}},
       6, 0, 0, 0, {}},
      // Ramps the receiver marks late never take part in the rollover test,
      // however far back their count points, and change no frame, index,
      // previous ramp or drop count.
      {"a ramp marked late, far back in the frame, ends nothing",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(100), {}}, {down(101), {"pair 100"}}, {late_down(1), {}}, {up(102), {}},
        {down(103), {"pair 102"}}, {heartbeat(6), {"boundary 5"}}},
       6, 0, 0, 0, {"Late ramp count: 101 -> 1"}, 1},
      {"a ramp marked late, with a ramp limit, counts no drop and moves no previous ramp",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(50), {}}, {down(51), {"pair 50"}}, {late_up(10), {}}, {late_down(99), {}},
        {up(52), {}}, {down(53), {"pair 52"}}},
       5, 3, 0, 0, {"Late ramp count: 51 -> 10", "Late ramp count: 51 -> 99"}, 2},
      {"a down-ramp marked late completes the pair whose up-ramp is pending, and is not late",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {late_down(11), {"pair 10"}}, {late_down(13), {}}},
       5, 0, 0, 0, {"Late ramp count: 10 -> 13"}, 1},
      {"a ramp marked late just after a frame end opens no frame",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(96), {}}, {down(97), {"pair 96"}}, {heartbeat(6), {"boundary 5"}}, {up(0), {}},
        {late_down(99), {}}, {down(1), {"pair 0"}}, {heartbeat(7), {"boundary 6"}}},
       7, 0, 0, 0, {"Late ramp count: 0 -> 99"}, 1},
      {"a repeat of the previous ramp marked late is a duplicate",
       100,
       std::nullopt,
       {{heartbeat(5), {}}, {up(10), {}}, {late_up(10), {}}, {down(11), {"pair 10"}}},
       5, 1, 0, 1, {"Duplicate ramp count: 10 -> 10"}},
      {"a ramp marked late before the first heartbeat is ignored",
       std::nullopt,
       std::nullopt,
       {{late_up(3), {}}, {heartbeat(5), {}}, {up(0), {}}},
       5, 0, 0, 0, {}},
      // A frame that the ramp counter opened mid-frame took the previous
      // index + 1; its heartbeat ends it and opens its own frame, and every
      // later frame keeps its heartbeat's number.
      {"a frame the ramp counter opened too soon: the next heartbeat corrects the index for good",
       std::nullopt,
       std::nullopt,
       {{heartbeat(5), {}}, {up(100), {}}, {down(101), {"pair 100"}}, {up(40), {"boundary 5"}}, {down(41), {"pair 40"}},
        {heartbeat(6), {"boundary 6"}}, {up(0), {}}, {down(1), {"pair 0"}}, {heartbeat(7), {"boundary 6"}},
        {up(0), {}}, {down(1), {"pair 0"}}, {heartbeat(8), {"boundary 7"}}, {up(0), {}}},
       8, 0, 0, 0, {"Frame count mismatch in latest heartbeat: Resyncing frame index 7 -> 6"}},
      {"frame index is the heartbeat frame's low 32 bits",
       std::nullopt,
       std::nullopt,
       {{heartbeat(0x1'0000'0002ull), {}}, {up(3), {}}, {up(0), {"boundary 2"}}},
       3, 0, 0, 0, {}},
  };

  // Each case gets its own Capture and bridge, so counters, state and warnings never carry over
  // between scenarios; SCOPED_TRACE names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    {
      NimbarBridge bridge = make_bridge(c.peaks_per_frame, c.discard_first_n);
      // Items are checked after every message rather than only at the end, because the same final
      // counters can hide a boundary or pair emitted one step early or late; the step number
      // locates the mismatch.
      for (size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(describe(bridge.process(c.steps[i].message)), c.steps[i].items) << "step " << i;
      }
      // Counters and the resynced frame index are read while the bridge is still alive, before its
      // shutdown report adds more lines to the capture.
      EXPECT_EQ(bridge.frame_index(), c.frame_index);
      EXPECT_EQ(bridge.ramps_received(), c.received);
      EXPECT_EQ(bridge.ramps_dropped(), c.dropped);
      EXPECT_EQ(bridge.duplicate_ramps(), c.duplicates);
      EXPECT_EQ(bridge.late_ramps(), c.late);
      // Warnings are compared as a whole ordered list, so an extra, missing or reordered warning
      // fails the case just as a wrong one does.
      EXPECT_EQ(records_at(capture, Level::Warn), c.warnings);
      // No velocity tables are passed in these scripts, so the direction must stay Disabled
      // whatever heartbeats and frame ends occur.
      EXPECT_EQ(bridge.direction(), VelocityDirection::Disabled);
    }
  }
}

// Missing ramps f become missing ramp pairs n: one ramp is one pair; otherwise
// it depends on whether the current message is an up-ramp and f is odd.
TEST(NimbarBridge, MissingRampsBecomeMissingPairs) {
  // The previous ramp is always 10 and the current one is 10 + missing + 1; for example, missing 3
  // with a down-ramp gives ramp 14, after ramps 11, 12 and 13 were lost.
  struct Case {
    uint16_t missing;
    bool current_is_up;
    uint16_t pairs;
  };
  // The table requires floor((f + 1) / 2) pairs when the current message is an up-ramp and
  // floor((f + 2) / 2) when it is a down-ramp. For example, f = 4 gives 2 pairs for an up-ramp and
  // 3 for a down-ramp, and f = 9 with a down-ramp gives 5.
  const Case cases[] = {{1, true, 1}, {1, false, 1}, {2, true, 1}, {2, false, 2}, {3, true, 2},
                        {3, false, 2}, {4, true, 2}, {4, false, 3}, {5, true, 3}, {9, false, 5}};
  for (const auto& c : cases) {
    // A ramp limit is needed for drops to be reported at all; the unlimited script cases skip
    // counts silently. Ramp 10 + 9 + 1 = 20 stays well below the limit of 100.
    NimbarBridge bridge = make_bridge(100);
    bridge.process(heartbeat(1));
    bridge.process(up(10));
    const uint16_t r = static_cast<uint16_t>(10 + c.missing + 1);
    const Items items = describe(bridge.process(c.current_is_up ? up(r) : down(r)));
    EXPECT_EQ(items, Items{fmt::format("dropped {}", c.pairs)}) << c.missing << (c.current_is_up ? " up" : " down");
    // ramps_dropped counts single ramps (f), while the emitted item counts pairs, so the two
    // numbers differ for most cases.
    EXPECT_EQ(bridge.ramps_dropped(), c.missing);
  }
}

// Checks that a completed pair takes its time, ramp count and mirror direction from the up-ramp,
// and that its samples are exactly what generate computes from the two records.
TEST(NimbarBridge, PairCarriesTheUpRampsTimeCountDirectionAndGeneratedSamples) {
  NimbarBridge bridge = make_bridge();
  bridge.process(heartbeat(1));
  PeaksRecord u = peaks(64, 0, 3, -1200, 0);
  const PeaksRecord d = peaks(65, 1, 3, -1200, 1);
  // The nanosecond timestamp is built in unsigned __int128; its remainder of 999'999'999 is the
  // largest possible, so a seconds/nanoseconds split that rounded would move into the next second
  // and fail.
  u.set_timestamp_ns(static_cast<unsigned __int128>(1'700'000'123ull) * 1'000'000'000u + 999'999'999u);
  bridge.process(u);
  // The up-ramp alone yields nothing; the down-ramp with the next count completes the pair and
  // returns it as the only item.
  const PipelineItems items = bridge.process(d);
  ASSERT_EQ(items.size(), 1u);
  const PeakPair& pair = std::get<PeakPair>(items[0]);
  EXPECT_EQ(pair.timestamp_seconds, 1'700'000'123ull);
  EXPECT_EQ(pair.timestamp_nanoseconds, 999'999'999u);
  EXPECT_EQ(pair.ramp_count, 64);
  // The up record was built with 0 as its second argument and the down record with 1, so 0 shows
  // the pair takes the up-ramp's value.
  EXPECT_EQ(pair.mirror_dir, 0);

  // Reference samples are generated independently from default settings with no velocity tables,
  // as make_bridge() uses, so any extra processing in the bridge would show up as a difference.
  const auto settings = DspSettings::create(DspConfig{}, PointBounds{}, std::nullopt, std::nullopt);
  const PointSamples expected = generate(u, d, *settings);
  for (size_t c = 0; c < kChannels; ++c) {
    // memcmp over the whole struct demands a bit-for-bit match, so even NaN or negative-zero
    // fields must agree exactly, which EXPECT_EQ on floats would not check.
    EXPECT_EQ(std::memcmp(&pair.samples[c], &expected[c], sizeof(PointSample)), 0) << c;
    EXPECT_EQ(pair.samples[c].drop_reason, DropReason::Valid) << c;
  }
}

TEST(NimbarBridge, InfoAndDebugLines) {
  Capture capture;
  NimbarBridge bridge = make_bridge(100);
  // The expected debug line shows how the arguments map: frame 5, mirror_dir 1, ramps 123456 and
  // total_drops_count 7.
  bridge.process(heartbeat(5, 1, 123456, 7));
  bridge.process(up(2));
  bridge.process(up(3));
  // 3 -> 1 is a drop in count without reaching the limit, so the boundary comes from the rollover
  // fallback. 98 -> 99 then reaches the limit's last ramp and produces the end-of-frame debug
  // line.
  bridge.process(up(1));
  bridge.process(up(98));
  bridge.process(down(99));
  const std::vector<std::string> expected_debug = {
      "Heartbeat: frame=5, ramps=123456, total_drops_count=7, mirror_dir=1",
      "Frame boundary detected (rollover fallback): ramp 3 -> 1",
      "EOF emitted at max ramp count: 99",
  };
  EXPECT_EQ(records_at(capture, Level::Debug), expected_debug);
  // Only the first heartbeat logs at Info; later messages in this test must add no Info lines.
  EXPECT_EQ(records_at(capture, Level::Info),
            std::vector<std::string>{"Received first heartbeat - starting point processing"});
}

// The velocity-correction direction follows the heartbeats and switches at
// every frame end; point generation uses it for the next pairs.
TEST(NimbarBridge, VelocityDirectionFollowsHeartbeatsAndFrameEnds) {
  VelocityCorrection tables;
  // Only the forward table gets a nonzero offset, so the difference between a forward pair and a
  // reverse pair isolates that offset.
  for (auto& row : tables.forward) row = {100.0f, 0.0f, 0.0f};  // forward adds 1 m/s
  Capture capture;
  NimbarBridge bridge = make_bridge(std::nullopt, std::nullopt, tables);
  // With tables supplied, the direction starts Forward before any heartbeat arrives; without them
  // it stays Disabled, as the test below shows.
  EXPECT_EQ(bridge.direction(), VelocityDirection::Forward);

  // Feeds one up/down pair and returns the first channel's radial velocity from the last item,
  // since a rollover boundary may precede the pair among the items.
  auto velocity_of_next_pair = [&](uint16_t ramp) {
    bridge.process(up(ramp));
    const PipelineItems items = bridge.process(down(static_cast<uint16_t>(ramp + 1)));
    return std::get<PeakPair>(items[items.size() - 1]).samples[0].radial_velocity;
  };

  // The first heartbeat with mirror_dir 0 sets Reverse, logged as initialized on frame 5.
  bridge.process(heartbeat(5, 0));
  EXPECT_EQ(bridge.direction(), VelocityDirection::Reverse);
  const float reverse_velocity = velocity_of_next_pair(10);
  // Every frame end flips the direction, so the frame after frame 5 runs Forward without waiting
  // for its heartbeat.
  bridge.process(up(0));  // rollover ends frame 5
  EXPECT_EQ(bridge.direction(), VelocityDirection::Forward);
  const float forward_velocity = velocity_of_next_pair(2);
  // Same ramps and samples, differing only in direction, so the velocity gap equals the forward
  // table's offset of 1 m/s.
  EXPECT_NEAR(forward_velocity - reverse_velocity, 1.0f, 1e-4f);

  bridge.process(heartbeat(6, 1));  // agrees: forward
  EXPECT_EQ(bridge.direction(), VelocityDirection::Forward);
  bridge.process(up(0));  // ends frame 6
  EXPECT_EQ(bridge.direction(), VelocityDirection::Reverse);
  // After frame 6 ended the direction flipped to Reverse, but heartbeat 7 says forward; the
  // heartbeat wins and a mismatch warning is logged.
  bridge.process(heartbeat(7, 1));  // disagrees
  EXPECT_EQ(bridge.direction(), VelocityDirection::Forward);
  // Sensor restart: frame 7 (opened by its heartbeat and ramp 0) ends first.
  EXPECT_EQ(describe(bridge.process(heartbeat(3, 0))), Items{"boundary 7"});
  // The restart's heartbeat sets Reverse from its mirror_dir 0 and the frame index resyncs to 3,
  // after frame 7 was ended under its own number.
  EXPECT_EQ(bridge.direction(), VelocityDirection::Reverse);
  EXPECT_EQ(bridge.frame_index(), 3u);

  EXPECT_TRUE(capture.contains(Level::Info, kNimbarBridgeLogTarget, "Velocity correction direction initialized on frame 5: reverse"));
  EXPECT_EQ(records_at(capture, Level::Warn),
            (std::vector<std::string>{
                "Velocity correction direction mismatch! Expected reverse, heartbeat says forward. Resyncing.",
                "Heartbeat went backwards. Resyncing frame_index 8 -> 3"}));
  EXPECT_TRUE(capture.contains(Level::Debug, kNimbarBridgeLogTarget, "Velocity correction direction resynced on stream reset"));
}

// A steady stream as the receiver delivers it without a ramp limit: each
// heartbeat, then its embedded ramp 0, then the frame's other ramps. Every
// frame ends under the heartbeat number that opened it, every pair is
// corrected with the table its frame's heartbeat announces, and nothing is
// out of step.
TEST(NimbarBridge, SteadyStreamKeepsEachFrameOnItsHeartbeatsTable) {
  // Only the reverse table adds an offset, so pairs of odd (reverse) frames must read 3 m/s above
  // those of even frames.
  VelocityCorrection tables;
  for (auto& row : tables.reverse) row = {300.0f, 0.0f, 0.0f};  // reverse adds 3 m/s
  // Run once without a ramp limit and once with peaks_per_frame 4, where down(3) is the last ramp
  // of each frame.
  for (const std::optional<uint16_t> limit : {std::optional<uint16_t>{}, std::optional<uint16_t>{4}}) {
    SCOPED_TRACE(limit ? "ramp limit" : "no ramp limit");
    Capture capture;
    NimbarBridge bridge = make_bridge(limit, std::nullopt, tables);
    std::vector<std::string> boundaries;
    std::vector<std::pair<uint64_t, float>> velocities;  // (frame, velocity of each pair)
    for (uint64_t frame = 100; frame < 106; ++frame) {
      // Alternating mirror_dir matches the flip at each frame end, so the heartbeats never
      // disagree and no warning should appear.
      const uint8_t mirror_dir = frame % 2 == 0 ? 1 : 0;  // even frames forward, odd reverse
      std::vector<ReceiverMessage> messages = {heartbeat(frame, mirror_dir), up(0), down(1), up(2), down(3)};
      for (const ReceiverMessage& m : messages) {
        // Boundaries are collected as describe text; pairs are recorded together with the
        // heartbeat frame they were fed under.
        for (const PipelineItem& item : bridge.process(m)) {
          if (const auto* pair = std::get_if<PeakPair>(&item)) {
            velocities.emplace_back(frame, pair->samples[0].radial_velocity);
          } else {
            boundaries.push_back(describe(item));
          }
        }
      }
    }
    // With a ramp limit the last frame ends at its last ramp, without one at
    // the next heartbeat.
    std::vector<std::string> expected = {"boundary 100", "boundary 101", "boundary 102", "boundary 103",
                                         "boundary 104"};
    // With the limit, down(3) of frame 105 ends it at once; without it, frame 105 waits for a
    // heartbeat that never comes.
    if (limit) expected.push_back("boundary 105");
    EXPECT_EQ(boundaries, expected);
    // Six frames of two pairs each give 12 pairs.
    ASSERT_EQ(velocities.size(), 12u);
    // The first pair belongs to frame 100, an even and forward frame, so it serves as the
    // uncorrected baseline.
    const float forward = velocities[0].second;
    for (const auto& [frame, v] : velocities) {
      EXPECT_NEAR(v - forward, frame % 2 == 0 ? 0.0f : 3.0f, 1e-4f) << "frame " << frame;
    }
    EXPECT_EQ(records_at(capture, Level::Warn), std::vector<std::string>{});
  }
}

// Without tables the direction stays Disabled through heartbeats of either mirror_dir, rollovers
// and a restart, and no log line mentions direction at all.
TEST(NimbarBridge, WithoutVelocityCorrectionNoDirectionIsEverSet) {
  Capture capture;
  NimbarBridge bridge = make_bridge();
  for (const ReceiverMessage& m : {heartbeat(5, 0), up(3), up(0), heartbeat(6, 0), up(3), up(0), heartbeat(2, 1)}) {
    bridge.process(m);
    EXPECT_EQ(bridge.direction(), VelocityDirection::Disabled);
  }
  for (const auto& message : capture.messages(kNimbarBridgeLogTarget)) {
    EXPECT_EQ(message.find("direction"), std::string::npos) << message;
  }
}

// The first bridge sees 97 -> 1 with limit 100, losing ramps 98, 99 and 0 (3 dropped), then
// down(1) twice (1 duplicate). With 1 ramp received, the report shows 3 of 4 ramps (3 dropped plus
// 1 received), 75%.
TEST(NimbarBridge, ShutdownReportsRampStatisticsOnce) {
  {
    Capture capture;
    {
      NimbarBridge bridge = make_bridge(100);
      for (const ReceiverMessage& m : {heartbeat(1), up(97), down(1), down(1)}) bridge.process(m);
      // Clearing just before the bridge goes out of scope leaves only the lines logged at
      // destruction, so the report is checked in isolation.
      capture.clear();
    }
    const std::vector<std::string> expected = {
        "NimbarBridge shutting down",
        "Total received ramps: 1",
        "Dropped ramps detected: 3 / 4 [75.000000000%]",
        "Duplicate ramps: 1",
        "No late ramps",
    };
    EXPECT_EQ(capture.messages(kNimbarBridgeLogTarget), expected);
    EXPECT_TRUE(capture.contains(Level::Warn, kNimbarBridgeLogTarget, "Dropped ramps detected: 3 / 4 [75.000000000%]"));
    EXPECT_TRUE(capture.contains(Level::Warn, kNimbarBridgeLogTarget, "Duplicate ramps: 1"));
  }
  {
    Capture capture;
    {
      NimbarBridge bridge = make_bridge();
      // The report must appear once: the moved-from bridge destroyed at the same scope end logs no
      // second report.
      NimbarBridge moved = std::move(bridge);
      moved.process(heartbeat(1));
      capture.clear();
    }
    // With nothing dropped, duplicated or late, each statistic has its own "No ..." wording, and
    // no line is a warning.
    const std::vector<std::string> expected = {
        "NimbarBridge shutting down",
        "Total received ramps: 0",
        "No dropped ramps detected",
        "No duplicate ramps",
        "No late ramps",
    };
    EXPECT_EQ(capture.messages(kNimbarBridgeLogTarget), expected);
  }
}

TEST(NimbarBridge, CreationFailsWithThePointGenerationSettingsError) {
  DspConfig config;
  // 1 Hz is far below the allowed bandwidth range, so point-generation settings creation fails.
  config.bandwidth_hz = 1.0f;
  auto bridge = NimbarBridge::create(config, PointBounds{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bridge);
  // The bridge passes the settings error through unchanged, with its text as the settings produced
  // it.
  EXPECT_EQ(bridge.error().message(), "Invalid bandwidth 1 Hz. Must be in range [0.5 GHz, 10 GHz]");
}
