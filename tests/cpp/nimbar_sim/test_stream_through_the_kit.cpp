// The simulator's datagrams read by the kit's own sensor packet decoder and
// point generation, in memory: what a client does with a real sensor's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nimbar_dsp/dsp_config.hpp"
#include "nimbar_dsp/point_generation.hpp"
#include "nimbar_pipeline/points_pipeline.hpp"
#include "nimbar_receiver/sensor_packet.hpp"
#include "nimbar_sim/sensor_stream.hpp"
#include "support/scene_stream.hpp"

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
  for (const tamsio::test::SceneCase& c : tamsio::test::kSceneCases) {
    SCOPED_TRACE(testing::Message() << c);
    const StreamConfig config = tamsio::test::scene_config(c);
    auto sweeps = tamsio::test::two_sweeps(config);
    ASSERT_TRUE(sweeps);
    const SensorStream& stream = sweeps->stream;
    const std::vector<Datagram>& out = sweeps->datagrams;

    tamsio::nimbar::DspConfig dsp;
    dsp.iq_mask = c.iq;
    auto settings = tamsio::nimbar::DspSettings::create(dsp, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(settings.has_value()) << settings.error().chain();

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
        const auto truth = stream.truth(up, ch);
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
    if (c.fills_every_channel()) {
      EXPECT_EQ(empty, 0u);
    }
  }
}

// Whole frames from the simulator's scenes through the sensor packet decoder
// and the pipeline (bridge, spatial outlier filter, elevation interpolator,
// frame assembler), compared with digests of the frames the pipeline made when
// these cases were written down. Any change to a point's bits, to which points
// a frame keeps or to a frame's header shows here, so the point maths and the
// stages can be reworked for speed with the results held fixed.
//
// When a change is meant to alter the results, the failure message gives the
// new digests; replace the table's entries with them and say why in the commit.
namespace frames_from_scenes {

using namespace tamsio::nimbar;
using tamsio::TamsioFrame;

enum class Variant {
  Default,  // the client's default stages on a clean stream
  // A damaged stream (lost, doubled and reordered datagrams), an SNR threshold
  // and bounds that drop points, two missing rows rebuilt by the interpolator,
  // and invalid points kept in the frames.
  Damaged,
};

struct Case {
  const char* scene;
  Variant variant;
  size_t frames;      // frames published
  size_t points;      // points in all of them
  uint64_t digest;    // of every published frame, in order
  size_t rejected = 0;  // points kept as outliers (only where invalid points are kept)
};

// FNV-1a over bytes.
struct Digest {
  uint64_t value = 0xcbf29ce484222325ull;
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      value ^= p[i];
      value *= 0x100000001b3ull;
    }
  }
  template <typename T>
  void add_value(const T& v) {
    add(&v, sizeof v);
  }
};

void add_frame(Digest& d, const TamsioFrame& f) {
  const auto& h = f.header;
  d.add_value(static_cast<uint16_t>(h.message_type));
  d.add_value(h.frame_index);
  d.add_value(static_cast<int16_t>(h.device_type));
  d.add_value(h.device_serial);
  d.add_value(h.timestamp_seconds);
  d.add_value(h.timestamp_nanoseconds);
  d.add_value(f.points.size());
  // The encoded bytes of each point; the record's padding is not part of it.
  for (const tamsio::Point& p : f.points) d.add(&p, tamsio::kEncodedPointBytes);
}

PipelineStages make_stages(Variant variant) {
  DspConfig dsp;
  dsp.peaks_per_frame = 6144;  // the simulator's default scan
  BoundsConfig bounds;
  ElevationInterpConfig interp;
  bool filter_invalid = true;
  if (variant == Variant::Damaged) {
    dsp.pfa = 1e-4f;
    bounds.range_max = 11.0f;
    bounds.azimuth_deg_min = -25.0f;
    interp.missing_elevations = {64, 130};
    filter_invalid = false;
  }
  auto stages = PipelineStages::create(dsp, bounds, SpatialOutlierConfig{}, interp,
                                       FrameAssemblerConfig{.filter_invalid_points = filter_invalid}, "test");
  if (!stages) throw std::runtime_error(stages.error().chain());
  return std::move(*stages);
}

tamsio::nimbar_sim::StreamConfig make_stream_config(const Case& c) {
  tamsio::nimbar_sim::StreamConfig config;
  config.scene.name = c.scene;
  if (c.variant == Variant::Damaged) {
    config.snr = 30.0;
    config.faults.seed = 11;
    config.faults.loss = 0.01;
    config.faults.duplicate = 0.005;
    config.faults.reorder = 0.005;
    config.faults.reorder_distance = 3;
  }
  return config;
}

constexpr int kFramesSent = 4;
const tamsio::DropCode kOutlierCode = tamsio::drop_code_of(tamsio::DropReason::SpatialOutlierRejection);

// Runs the case's stream through the decoder and the pipeline; every frame the
// assembler publishes goes into the digest.
Case run(const Case& c) {
  auto stream = tamsio::nimbar_sim::SensorStream::create(make_stream_config(c));
  if (!stream) throw std::runtime_error(stream.error().chain());
  std::vector<tamsio::nimbar_sim::Datagram> datagrams;
  for (int f = 0; f < kFramesSent; ++f) stream->next_frame(datagrams);
  stream->finish(datagrams);

  PipelineStages stages = make_stages(c.variant);
  LatestFrameReader reader(stages.assembler.slot());
  Case got{c.scene, c.variant, 0, 0, 0};
  Digest digest;
  TamsioFrame frame;
  uint64_t published = 0;
  auto collect = [&] {
    if (stages.assembler.slot()->published() == published) return;
    ++published;
    if (!reader.read_latest(frame)) throw std::runtime_error("published frame not readable");
    add_frame(digest, frame);
    ++got.frames;
    got.points += frame.points.size();
    for (const tamsio::Point& p : frame.points) got.rejected += p.drop_reason == kOutlierCode;
  };
  for (const auto& d : datagrams) {
    auto packet = parse_packet(d.view());
    if (!packet) throw std::runtime_error(packet.error().chain());
    if (const auto* peaks = std::get_if<PeaksRecord>(&packet->payload)) {
      process_message(stages, *peaks);
    } else if (const auto* health = std::get_if<HealthRecord>(&packet->payload)) {
      process_message(stages, *health);
    }
    collect();
  }
  got.digest = digest.value;
  return got;
}

const char* variant_name(Variant v) { return v == Variant::Default ? "Default" : "Damaged"; }

}  // namespace frames_from_scenes

TEST(FramesFromScenes, EveryFrameIsBitForBitAsRecorded) {
  using namespace frames_from_scenes;
  const std::vector<Case> cases = {
      {"wall", Variant::Default, 4, 98272, 0x6cccd7dbe7983e95ull},
      {"room", Variant::Default, 4, 98144, 0x534d561a402ddacdull},
      {"moving", Variant::Default, 4, 98272, 0xd3701de4ba5824b9ull},
      {"wall", Variant::Damaged, 4, 95512, 0x093e03d330248521ull},
      {"room", Variant::Damaged, 4, 95512, 0x4940a903f6fd6f32ull},
      {"moving", Variant::Damaged, 4, 95512, 0xef52f436cc8ca188ull},
  };
  for (std::string_view name : tamsio::nimbar_sim::scene_names()) {
    EXPECT_EQ(std::count_if(cases.begin(), cases.end(), [&](const Case& c) { return c.scene == name; }), 2)
        << "scene " << name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("scene {}, {}", c.scene, variant_name(c.variant)));
    const Case got = run(c);
    EXPECT_GT(got.frames, 0u);
    // The filter's rejections are among what is compared.
    if (c.variant == Variant::Damaged) {
      EXPECT_GT(got.rejected, 0u);
    }
    EXPECT_TRUE(got.frames == c.frames && got.points == c.points && got.digest == c.digest)
        << fmt::format("got {{\"{}\", Variant::{}, {}, {}, 0x{:016x}ull}}", got.scene, variant_name(got.variant),
                       got.frames, got.points, got.digest);
  }
}
