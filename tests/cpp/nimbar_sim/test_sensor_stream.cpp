/*
 * Drives SensorStream frame by frame and reads its datagrams back with the decoder from
 * peak_decoder.hpp. Each frame yields peaks_per_frame datagrams: a heartbeat carrying ramp 0, then
 * one peaks datagram for each further ramp. The tests pin down header fields, timestamps, per-kind
 * sequence numbers and how they wrap, restarts, and the mirror sweep. They also check that every
 * channel's up/down pair reads back to the scene's ground truth, and that bad settings fail create
 * with an error chain that begins with a known prefix.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "nimbar_sim/sensor_stream.hpp"
#include "peak_decoder.hpp"
#include "support/scene_stream.hpp"

using namespace tamsio::nimbar_sim;

namespace {

StreamConfig small_config(uint16_t peaks_per_frame = 64) {
  StreamConfig c;
  c.scan.peaks_per_frame = peaks_per_frame;
  return c;
}

// finish runs after the last frame so that anything the stream still holds goes out too. The
// counts are read afterwards so that they include it.
std::vector<Datagram> run(const StreamConfig& config, int frames, StreamCounts* counts = nullptr) {
  auto stream = SensorStream::create(config);
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().chain());
  std::vector<Datagram> out;
  for (int f = 0; f < frames; ++f) stream->next_frame(out);
  stream->finish(out);
  if (counts) *counts = stream->counts();
  return out;
}

}  // namespace

TEST(SensorStream, FramesFollowTheSensorsOrder) {
  StreamConfig config = small_config(64);
  config.first_frame = 41;
  config.first_mirror_dir = 0;
  StreamCounts counts;
  const auto out = run(config, 3, &counts);
  ASSERT_EQ(out.size(), 3u * 64u);  // the heartbeat carries ramp 0

  for (int f = 0; f < 3; ++f) {
    const uint8_t mirror = f % 2 == 0 ? 0 : 1;
    for (int r = 0; r < 64; ++r) {
      const Datagram& d = out[f * 64 + r];
      SCOPED_TRACE(testing::Message() << "frame " << f << " ramp " << r);
      ASSERT_EQ(d.size, r == 0 ? 277 : 160);
      ASSERT_EQ(d.kind, r == 0 ? DatagramKind::Heartbeat : DatagramKind::Peaks);
      // slot is the ramp index since the start of the run and includes the heartbeat ramps, so
      // frame 2, ramp 5 is slot 133.
      EXPECT_EQ(d.slot, static_cast<uint64_t>(f * 64 + r));
      const auto dec = sim_test::decode(d.view());
      ASSERT_TRUE(dec.has_value());
      // Header bytes, header word and trailer carry nothing.
      for (int i = 3; i < 11; ++i) EXPECT_EQ(d.bytes[i], 0);
      EXPECT_EQ(d.bytes[d.size - 1], 0);
      EXPECT_EQ(d.bytes[d.size - 2], 0);
      const auto& p = dec->peaks;
      EXPECT_EQ(p.ramp_count, r);
      // Even ramps are up-ramps and odd ramps are down-ramps. The switch setting advances once per
      // pair and repeats every 32 ramps, so ramp 37 gets (37 % 32) / 2 = 2.
      EXPECT_EQ(p.laser_waveform, r % 2);
      EXPECT_EQ(p.switch_setting, (r % 32) / 2);
      EXPECT_EQ(p.mirror_dir, mirror);
      // Each ramp lasts 16384 ns, so a ramp's timestamp is start_time_ns plus its slot times
      // 16384.
      EXPECT_EQ(static_cast<uint64_t>(p.timestamp_ns()),
                config.start_time_ns + static_cast<uint64_t>(f * 64 + r) * 16384u);
      if (r == 0) {
        EXPECT_EQ(dec->opcode, 5);
        EXPECT_EQ(dec->sequence, f);
        EXPECT_EQ(dec->health.frame, 41u + f);
        // The heartbeat reports the ramps sent before its own frame, which is 64 for each earlier
        // frame.
        EXPECT_EQ(dec->health.ramps, 64u * f);
      } else {
        EXPECT_EQ(dec->opcode, 4);
        // Peaks sequence numbers skip the heartbeat ramps and run on across frames, so frame 2,
        // ramp 1 is 2 × 63 + 0 = 126.
        EXPECT_EQ(dec->sequence, f * 63 + r - 1);
      }
      if (r % 2 == 1) {
        // A down-ramp shares its up-ramp's steering and switch.
        const auto up = sim_test::decode(out[f * 64 + r - 1].view());
        EXPECT_EQ(p.beamsteer, up->peaks.beamsteer);
        EXPECT_EQ(p.switch_setting, up->peaks.switch_setting);
      }
    }
  }
  EXPECT_EQ(counts.frames, 3u);
  EXPECT_EQ(counts.peaks_sent, 3u * 63u);
  EXPECT_EQ(counts.heartbeats_sent, 3u);
  EXPECT_EQ(counts.faults, FaultCounts{});
}

TEST(SensorStream, MirrorDirectionSetsTheSweepOfEachFrame) {
  StreamConfig config = small_config(6144);
  const auto out = run(config, 2);
  auto beamsteer = [&](size_t i) { return sim_test::decode(out[i].view())->peaks.beamsteer; };
  // Forward frame sweeps -30 to +30 degrees over 192 columns, the next one back.
  EXPECT_EQ(beamsteer(0), -14922);  // -29.84375 degrees
  EXPECT_EQ(beamsteer(6143), 14922);
  // The return frame starts at the same column where the forward frame ended, with no jump.
  EXPECT_EQ(beamsteer(6144), 14922);
  EXPECT_EQ(beamsteer(2 * 6144 - 1), -14922);
  // A step of 32 ramps moves one column, and in the forward frame every such step must raise the
  // steering.
  for (size_t i = 32; i < 6144; i += 32) EXPECT_GT(beamsteer(i), beamsteer(i - 32));
  EXPECT_EQ(sim_test::decode(out[6143].view())->peaks.ramp_count, 6143);
}

TEST(SensorStream, SequenceNumbersWrapPerKind) {
  StreamConfig config = small_config(8);
  config.first_sequence = 65533;
  const auto out = run(config, 3);
  std::vector<uint16_t> peaks, heartbeats;
  for (const auto& d : out) (d.kind == DatagramKind::Peaks ? peaks : heartbeats).push_back(d.sequence());
  EXPECT_EQ(heartbeats, (std::vector<uint16_t>{65533, 65534, 65535}));
  ASSERT_EQ(peaks.size(), 21u);
  for (size_t i = 0; i < peaks.size(); ++i) EXPECT_EQ(peaks[i], static_cast<uint16_t>(65533 + i));
  // The fourth peaks datagram is 65533 + 3 = 65536, which wraps to 0.
  EXPECT_EQ(peaks[3], 0);
}

TEST(SensorStream, RestartSetsTheFrameCounterBackAndRestartsSequences) {
  StreamConfig config = small_config(8);
  config.first_frame = 100;
  config.restart_at = 2;
  config.restart_frame = 3;
  StreamCounts counts;
  // The restart comes after two frames, so the third frame reports frame 3 instead of 102.
  const auto out = run(config, 4, &counts);
  std::vector<uint64_t> frames;
  std::vector<uint8_t> mirrors;
  for (const auto& d : out) {
    if (d.kind != DatagramKind::Heartbeat) continue;
    const auto dec = sim_test::decode(d.view());
    frames.push_back(dec->health.frame);
    mirrors.push_back(dec->peaks.mirror_dir);
  }
  EXPECT_EQ(frames, (std::vector<uint64_t>{100, 101, 3, 4}));
  EXPECT_EQ(mirrors, (std::vector<uint8_t>{1, 0, 1, 0}));
  // Each frame of 8 ramps sends 8 datagrams, so index 16 is the third frame's heartbeat.
  EXPECT_EQ(out[16].sequence(), 0);  // the heartbeat after the restart
  EXPECT_EQ(out[17].sequence(), 0);  // its first peaks datagram
  // Sensor time runs on across the restart.
  EXPECT_EQ(out[16].slot, 16u);
  EXPECT_EQ(counts.faults.restarts, 1u);
}

// Every channel of every pair, read back with the test's own formulas, lands
// on what the scene put there; channels the scene leaves empty carry no peak.
TEST(SensorStream, PeaksGiveBackTheSceneOnEveryChannel) {
  for (const tamsio::test::SceneCase& c : tamsio::test::kSceneCases) {
    SCOPED_TRACE(testing::Message() << c);
    const StreamConfig config = tamsio::test::scene_config(c);
    auto sweeps = tamsio::test::two_sweeps(config);
    ASSERT_TRUE(sweeps);
    const SensorStream& stream = sweeps->stream;
    const std::vector<Datagram>& out = sweeps->datagrams;
    size_t returns = 0, empty = 0;
    // Datagrams are read as up/down pairs starting at even indices, and the ground truth is looked
    // up from the up-ramp's record.
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      const auto up = sim_test::decode(out[i].view())->peaks;
      const auto down = sim_test::decode(out[i + 1].view())->peaks;
      ASSERT_EQ(down.ramp_count, up.ramp_count + 1);
      for (unsigned ch = 0; ch < 8; ++ch) {
        const auto truth = stream.truth(up, ch);
        const auto p = sim_test::point(up.peaks[ch], down.peaks[ch], c.iq[ch]);
        if (!truth) {
          ++empty;
          EXPECT_EQ(up.peaks[ch].power, 0u);
          EXPECT_EQ(down.peaks[ch].power, 0u);
          continue;
        }
        ++returns;
        // A real-only channel cannot carry a target coming closer; it shows
        // as a point the host marks invalid.
        if (!c.iq[ch] && truth->radial_velocity_mps <= 0) continue;
        ASSERT_TRUE(p.valid) << "ramp " << up.ramp_count << " channel " << ch;
        ASSERT_NEAR(p.range, truth->range_m, 1e-3) << "ramp " << up.ramp_count << " channel " << ch;
        ASSERT_NEAR(p.velocity, truth->radial_velocity_mps, 1e-3);
        // The recovered line height over the noise estimate must match the configured snr to
        // within 0.5 percent.
        ASSERT_NEAR(p.snr, config.snr, config.snr * 5e-3);
      }
    }
    EXPECT_GT(returns, 0u);
    // The empty count must be zero only for scenes that fill every channel.
    if (c.fills_every_channel()) {
      EXPECT_EQ(empty, 0u);
    }
  }
}

TEST(SensorStream, MovingTargetKeepsItsRadialVelocityAndMoves) {
  StreamConfig config = small_config(6144);
  config.scene.name = "moving";
  config.scene.range_m = 10.0;
  config.scene.velocity_mps = 5.0;
  auto stream = SensorStream::create(config);
  ASSERT_TRUE(stream.has_value());
  std::vector<Datagram> out;
  for (int f = 0; f < 11; ++f) stream->next_frame(out);
  // The centre ray of the first and the eleventh frame: about 1.007 s apart.
  auto centre_range = [&](size_t frame) {
    for (size_t i = frame * 6144; i < (frame + 1) * 6144; i += 2) {
      const auto up = sim_test::decode(out[i].view())->peaks;
      const auto down = sim_test::decode(out[i + 1].view())->peaks;
      // The first up-ramp with steering near zero and switch setting 8 is taken, and channel 3 is
      // read there as I/Q.
      if (std::abs(up.beamsteer) < 200 && up.switch_setting == 8) {
        const auto p = sim_test::point(up.peaks[3], down.peaks[3], true);
        EXPECT_NEAR(p.velocity, 5.0, 1e-3);
        return static_cast<double>(p.range);
      }
    }
    ADD_FAILURE() << "no centre ray";
    return 0.0;
  };
  // Ten frames last 10 × 6144 × 16384 ns ≈ 1.0066 s, so at 5 m/s the target recedes about 5.033 m.
  EXPECT_NEAR(centre_range(10) - centre_range(0), 5.0 * 10 * 6144 * 16384e-9, 2e-3);
}

TEST(SensorStream, InvalidSettingsAreRefused) {
  struct Case {
    void (*change)(StreamConfig&);
    const char* message;
  };
  const Case cases[] = {
      {[](StreamConfig& c) { c.scan.peaks_per_frame = 7; }, "Invalid scan: peaks_per_frame must be even"},
      {[](StreamConfig& c) { c.scan.peaks_per_frame = 0; }, "Invalid scan: peaks_per_frame must be even"},
      {[](StreamConfig& c) { c.scan.bandwidth_hz = 1e8f; }, "Invalid scan: bandwidth_hz"},
      {[](StreamConfig& c) { c.faults.loss = 1.5; }, "Invalid faults: loss fraction"},
      {[](StreamConfig& c) { c.faults.loss = c.faults.duplicate = 0.6; }, "Invalid faults: fault fractions add up"},
      {[](StreamConfig& c) { c.scene.name = "forest"; }, "Invalid scene: Unknown scene \"forest\""},
      {[](StreamConfig& c) { c.scene.range_m = -1; }, "Invalid scene: wall range"},
      {[](StreamConfig& c) { c.snr = 0; }, "snr must be"},
      {[](StreamConfig& c) { c.peaks.nme = 0; }, "nme must be"},
  };
  for (const auto& c : cases) {
    StreamConfig config;
    c.change(config);
    auto stream = SensorStream::create(config);
    ASSERT_FALSE(stream.has_value()) << c.message;
    // rfind at position 0 can only match at the start, so each message must be a prefix of the
    // error chain. Both 7 and 0 peaks per frame fail the same rule.
    EXPECT_EQ(stream.error().chain().rfind(c.message, 0), 0u) << stream.error().chain();
  }
}
