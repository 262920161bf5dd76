// The simulator's datagrams read by the kit's own sensor packet decoder and
// point generation, in memory: what a client does with a real sensor's stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "nimbar_dsp/dsp_config.hpp"
#include "nimbar_dsp/point_generation.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "nimbar_sim/sensor_stream.hpp"

using namespace tamsio::nimbar_sim;
using tamsio::DropReason;
using tamsio::nimbar::HealthRecord;
using tamsio::nimbar::PeaksRecord;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Every datagram the stream makes decodes to what was put in it; the damaged
// ones the fault options ask for are exactly the ones the decoder refuses.
TEST(StreamThroughTheKit, ParsePacketAcceptsEveryUndamagedDatagram) {
  for (const double damage : {0.0, 0.04}) {
    SCOPED_TRACE(testing::Message() << "damage " << damage);
    StreamConfig config;
    config.scene.name = "room";
    config.scan.peaks_per_frame = 512;
    config.first_frame = 70;
    config.first_sequence = 65000;  // peaks sequence numbers wrap within the run
    config.faults.corrupt = damage;
    config.faults.truncate = damage;
    auto stream = SensorStream::create(config);
    ASSERT_TRUE(stream.has_value());
    std::vector<Datagram> out;
    for (int f = 0; f < 4; ++f) stream->next_frame(out);
    stream->finish(out);

    uint64_t refused = 0, peaks = 0, heartbeats = 0;
    for (const Datagram& d : out) {
      auto packet = tamsio::nimbar::parse_packet(d.view());
      if (!packet) {
        ++refused;
        const std::string m = packet.error().message();
        EXPECT_TRUE(starts_with(m, "Invalid opcode") || starts_with(m, "Packet too small") ||
                    starts_with(m, "Payload size mismatch for Dsp"))
            << m;
        continue;
      }
      EXPECT_EQ(packet->sequence, d.sequence());
      EXPECT_EQ(packet->trailer, 0);
      if (d.kind == DatagramKind::Heartbeat) {
        ASSERT_EQ(packet->opcode, tamsio::nimbar::kOpcodeHealth);
        const auto& h = std::get<HealthRecord>(packet->payload);
        EXPECT_EQ(h.frame, 70u + heartbeats);
        EXPECT_EQ(h.peaks.ramp_count, 0);
        EXPECT_EQ(std::memcmp(&h, d.bytes.data() + kHeaderSize, sizeof h), 0);
        ++heartbeats;
      } else {
        ASSERT_EQ(packet->opcode, tamsio::nimbar::kOpcodeDsp);
        const auto& p = std::get<PeaksRecord>(packet->payload);
        EXPECT_NE(p.ramp_count, 0);
        EXPECT_EQ(std::memcmp(&p, d.bytes.data() + kHeaderSize, sizeof p), 0);
        ++peaks;
      }
    }
    const FaultCounts& faults = stream->counts().faults;
    EXPECT_EQ(refused, faults.corrupted + faults.truncated);
    EXPECT_EQ(heartbeats, 4u);
    EXPECT_EQ(peaks + refused, 4u * 511u);
    if (damage > 0) {
      EXPECT_GT(faults.corrupted, 0u);
      EXPECT_GT(faults.truncated, 0u);
    }
  }
}

// Each ramp pair through the kit's point generation, set up from a default
// DspConfig (with the scan's real-only channels), gives back the scene on
// every channel: range and radial velocity within 1 mm and 1 mm/s, the SNR
// within 0.5 %, and exactly the angles the scene was traced at.
TEST(StreamThroughTheKit, GenerateGivesBackTheSceneOnEveryChannel) {
  struct Case {
    const char* scene;
    double range, velocity;
    std::array<bool, 8> iq;
  };
  const std::array<bool, 8> all_iq{true, true, true, true, true, true, true, true};
  const Case cases[] = {
      {"wall", 10.0, 0.0, all_iq},
      {"wall", 120.0, 0.0, all_iq},
      {"room", 0.0, 0.0, all_iq},
      {"moving", 8.0, 3.0, all_iq},
      {"moving", 25.0, -7.5, all_iq},
      {"moving", 8.0, 3.0, {true, false, true, false, true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scene << " " << c.range << " " << c.velocity);
    StreamConfig config;
    config.scene.name = c.scene;
    if (c.range > 0) config.scene.range_m = c.range;
    config.scene.velocity_mps = c.velocity;
    config.scan.iq_mask = c.iq;
    auto stream = SensorStream::create(config);
    ASSERT_TRUE(stream.has_value());

    tamsio::nimbar::DspConfig dsp;
    dsp.iq_mask = c.iq;
    auto settings = tamsio::nimbar::DspSettings::create(dsp, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(settings.has_value()) << settings.error().chain();

    std::vector<Datagram> out;
    stream->next_frame(out);  // forward sweep
    stream->next_frame(out);  // reverse sweep
    ASSERT_EQ(stream->counts().unrepresentable, 0u);
    size_t valid = 0, empty = 0;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      auto up_packet = tamsio::nimbar::parse_packet(out[i].view());
      auto down_packet = tamsio::nimbar::parse_packet(out[i + 1].view());
      ASSERT_TRUE(up_packet.has_value() && down_packet.has_value());
      const PeaksRecord up = out[i].kind == DatagramKind::Heartbeat
                                 ? std::get<HealthRecord>(up_packet->payload).peaks
                                 : std::get<PeaksRecord>(up_packet->payload);
      const PeaksRecord down = std::get<PeaksRecord>(down_packet->payload);
      const auto samples = tamsio::nimbar::generate(up, down, *settings);
      for (unsigned ch = 0; ch < 8; ++ch) {
        SCOPED_TRACE(testing::Message() << "ramp " << up.ramp_count << " channel " << ch);
        const auto& s = samples[ch];
        const auto truth = stream->truth(up, ch);
        if (!truth) {
          ++empty;
          ASSERT_EQ(tamsio::drop_code_of(s.drop_reason), 2);
          continue;
        }
        // A real-only channel cannot tell a still or approaching target's
        // range; the host marks those points invalid.
        if (!c.iq[ch] && truth->radial_velocity_mps <= 0) {
          ASSERT_NE(s.drop_reason, DropReason::Valid);
          continue;
        }
        ASSERT_EQ(s.drop_reason, DropReason::Valid);
        ++valid;
        ASSERT_NEAR(s.range, truth->range_m, 1e-3);
        ASSERT_NEAR(s.radial_velocity, truth->radial_velocity_mps, 1e-3);
        ASSERT_NEAR(s.snr, config.snr, config.snr * 5e-3);
        ASSERT_FLOAT_EQ(s.azimuth, azimuth_rad(up.beamsteer));
        ASSERT_FLOAT_EQ(s.elevation, elevation_rad(config.scan, elevation_index(ch, up.switch_setting)));
        ASSERT_EQ(s.azimuth_index, up.ramp_count / 32);
      }
    }
    EXPECT_GT(valid, 1000u);
    if (std::string(c.scene) != "moving") {
      EXPECT_EQ(empty, 0u);
    }
  }
}
