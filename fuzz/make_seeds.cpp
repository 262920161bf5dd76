// Writes the generated seed inputs of the binary fuzz targets into
// fuzz/corpus/<target>/ (the directory given as the only argument): sensor
// datagrams of every kind, frame messages (empty, small, spanning segments,
// with short and zero-sized points) and point groups. Run by `make fuzz-seeds`;
// the text targets' seeds are written by hand.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbar_sim/datagram.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/message_framing.hpp"
#include "tamsio_proto/point_group.hpp"
#include "tamsio_proto/tamsio.capnp.h"
#include "tamsio_proto/test_frame.hpp"

namespace {

using namespace tamsio;
namespace fs = std::filesystem;

// Set by main before any writer runs; every seed path is built under it.
fs::path out_dir;

// Creates the target's directory on demand and writes the bytes as one file, replacing any earlier
// seed of the same name.
void write(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

nimbar::PeaksRecord sample_peaks(uint16_t ramp) {
  nimbar::PeaksRecord r{};
  // The ramp is widened to 64 bits before the multiply; ramp 12 adds 196608 ns to the base.
  r.set_timestamp_ns(1'700'000'000'000'000'000ull + ramp * 16384ull);
  r.ramp_count = ramp;
  r.laser_waveform = ramp % 2;
  r.beamsteer = -1200;
  r.switch_setting = 3;
  r.mirror_dir = 1;
  for (size_t c = 0; c < nimbar::kChannels; ++c) {
    // Each channel gets distinct values derived from its index c.
    r.peaks[c] = {uint16_t(700 + c), uint16_t(100 + 40 * c), 900, uint32_t(5000 + c), 800};
  }
  return r;
}

void sensor_packets() {
  const auto peaks = nimbar_sim::encode_peaks(7, sample_peaks(12), 0);
  write("sensor_packet", "peaks", peaks.view());
  // The same datagram cut to its first 100 bytes, which needs the encoded peaks to be at least
  // that long.
  write("sensor_packet", "peaks_truncated", peaks.view().first(100));
  nimbar::HealthRecord health{};
  health.frame = 41;
  health.ramps = 4096;
  health.peaks = sample_peaks(0);
  write("sensor_packet", "health", nimbar_sim::encode_heartbeat(2, health, 0).view());
  std::vector<uint8_t> sdl(22, 0);
  sdl[0] = 6;
  sdl[11] = 0x5A;
  write("sensor_packet", "sdl", sdl);
  for (uint8_t opcode = 1; opcode <= 3; ++opcode) {
    // Sizes grow with the opcode: 21, 29 and 37 bytes, each filled with the opcode and led by it.
    std::vector<uint8_t> opaque(13 + 8 * opcode, opcode);
    opaque[0] = opcode;
    write("sensor_packet", "opaque" + std::to_string(opcode), opaque);
  }
}

TamsioFrame small_frame(size_t n_points) {
  TamsioFrame f = make_test_frame({.timestamp_seconds = 1'700'000'000, .timestamp_nanoseconds = 5,
                                   .frame_index = 3, .elevations = 1, .azimuths = uint32_t(n_points)});
  f.config = "scene=wall";
  return f;
}

// A frame message whose points list holds `count` elements of `data_words`
// words, built word by word (the library's builder always writes full points).
std::vector<uint8_t> frame_with_short_points(uint16_t data_words, uint32_t count) {
  // Word 0 points to a struct at word 1 with three pointer slots; the third, word 3, is a
  // composite list whose tag sits in word 4 and whose elements follow.
  std::vector<uint64_t> seg = {
      uint64_t(0) | (uint64_t(3) << 48),                             // root: 0 data, 3 pointers
      0, 0,                                                          // header, config: null
      1 | (uint64_t(7) << 32) | (uint64_t(count * data_words) << 35),  // inline composite list
      (uint64_t(count) << 2) | (uint64_t(data_words) << 32),           // tag
  };
  // Element words alternate between zero (even i) and the nonzero pattern.
  for (uint32_t i = 0; i < count * data_words; ++i) seg.push_back(0x3f8000003f800000ull * (i % 2));
  // Example: data_words 2 and count 3 give 5 + 6 = 11 words, so 8 + 88 = 96 bytes.
  std::vector<uint8_t> out(8 + seg.size() * 8, 0);
  // A one-segment table: segment count minus one, then the segment's word count.
  const uint32_t table[2] = {0, uint32_t(seg.size())};
  std::memcpy(out.data(), table, 8);
  std::memcpy(out.data() + 8, seg.data(), seg.size() * 8);
  return out;
}

void frames() {
  write("frame_decode", "empty", must(encode_frame(TamsioFrame{})));
  write("frame_decode", "three_points", must(encode_frame(small_frame(3))));
  write("frame_decode", "two_segments", must(encode_frame(small_frame(200))));
  write("frame_decode", "short_points", frame_with_short_points(2, 3));
  // Elements of zero data words, so the list has a tag but no element words.
  write("frame_decode", "zero_sized_points", frame_with_short_points(0, 4));
}

void point_groups() {
  PointGroup g;
  g.header.message_type = MessageType::PointGroup;
  g.header.device_type = DeviceType::Nmb;
  g.header.device_serial = 12;
  g.header.proto_version = kCurrentProtoVersion;
  g.info = {99, 1, 2};
  // The frame is built with exactly kPointsPerGroup azimuths so its points fill every slot of the
  // group.
  const TamsioFrame f = small_frame(kPointsPerGroup);
  for (size_t i = 0; i < kPointsPerGroup; ++i) g.points[i] = f.points[i];
  write("point_group_decode", "full", must(encode_point_group(g)));

  // Built through the schema directly so only sequence and one channel coordinate are set, leaving
  // the rest at defaults.
  proto::FrameMessageBuilder builder;
  auto root = builder.initRoot<schema::PointGroup>();
  root.initHeader().setMessageType(schema::MessageType::POINT_GROUP);
  root.initInfo().setSequence(100);
  root.initBlock1().initChannel4().setX(1.5f);
  write("point_group_decode", "sparse", proto::to_framed_bytes(builder));
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage returns 2, apart from the status 1 that must uses for a failed encoding.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  sensor_packets();
  frames();
  point_groups();
  return 0;
}
