/*
 * Checks parse_packet against the byte layout that the assertions fix: an 11-byte header (opcode,
 * little-endian sequence, four header bytes, little-endian header word), a payload, then a 2-byte
 * little-endian trailer, so 13 bytes is the minimum. Opcodes 1 to 3 take any payload as opaque
 * bytes. Opcodes 4, 5 and 6 need an exact payload size and decode into records at fixed offsets. A
 * packet keeps no reference to the input buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nimbar_receiver/sensor_packet.hpp"

using tamsio::nimbar::HealthRecord;
using tamsio::nimbar::OpaquePayload;
using tamsio::nimbar::parse_packet;
using tamsio::nimbar::PeaksRecord;
using tamsio::nimbar::SdlRecord;

namespace {

// A datagram of `length` bytes with `opcode` first and a counting pattern after it.
std::vector<uint8_t> datagram(size_t length, uint8_t opcode) {
  std::vector<uint8_t> d(length);
  // A counting pattern puts a distinct byte at most offsets, so a copy that is shifted by one
  // shows up in the memcmp checks.
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
  // The guard lets a 0-byte datagram be built, since it has no byte 0 to write.
  if (length > 0) d[0] = opcode;
  return d;
}

}  // namespace

TEST(ParsePacket, ErrorsAndLengthBoundaries) {
  struct Case {
    size_t length;
    uint8_t opcode;
    const char* error;  // nullptr: decodes
  };
  // Payload size is length minus 13: 160 gives 147 for Dsp, 277 gives 264 for Health and 22 gives
  // 9 for Sdl. A mismatch reports that difference, so 159 reports 146.
  const Case cases[] = {
      {0, 0, "Packet too small: expected at least 13 bytes, got 0"},
      {12, 4, "Packet too small: expected at least 13 bytes, got 12"},
      {13, 1, nullptr},
      {13, 3, nullptr},
      {500, 2, nullptr},
      {13, 0, "Invalid opcode: 0x00"},
      {13, 7, "Invalid opcode: 0x07"},
      {300, 255, "Invalid opcode: 0xff"},
      {13, 4, "Payload size mismatch for Dsp: expected 147 bytes, got 0"},
      {159, 4, "Payload size mismatch for Dsp: expected 147 bytes, got 146"},
      {160, 4, nullptr},
      {161, 4, "Payload size mismatch for Dsp: expected 147 bytes, got 148"},
      {276, 5, "Payload size mismatch for Health: expected 264 bytes, got 263"},
      {277, 5, nullptr},
      {278, 5, "Payload size mismatch for Health: expected 264 bytes, got 265"},
      {21, 6, "Payload size mismatch for Sdl: expected 9 bytes, got 8"},
      {22, 6, nullptr},
      {160, 6, "Payload size mismatch for Sdl: expected 9 bytes, got 147"},
  };
  for (const auto& c : cases) {
    const auto d = datagram(c.length, c.opcode);
    auto packet = parse_packet(d);
    if (c.error) {
      ASSERT_FALSE(packet.has_value()) << c.length << "/" << int(c.opcode);
      EXPECT_EQ(packet.error().message(), c.error);
    } else {
      // The streamed message runs only when the assertion fails, so error() is never called on a
      // packet that decoded.
      ASSERT_TRUE(packet.has_value()) << c.length << "/" << int(c.opcode) << ": " << packet.error().message();
      EXPECT_EQ(packet->opcode, c.opcode);
    }
  }
}

TEST(ParsePacket, HeaderTrailerAndOpaquePayloadAreCopied) {
  std::vector<uint8_t> d = {2, 0x34, 0x12, 0xa, 0xb, 0xc, 0xd, 0x78, 0x56, 0x34, 0x12, 'x', 'y', 'z', 0xcd, 0xab};
  auto packet = parse_packet(d);
  ASSERT_TRUE(packet.has_value());
  // Zeroing the buffer after parsing proves that every field checked below was copied out of it.
  d.assign(d.size(), 0);  // the packet refers to nothing in the buffer
  EXPECT_EQ(packet->sequence, 0x1234);
  EXPECT_EQ(packet->header_bytes, (std::array<uint8_t, 4>{0xa, 0xb, 0xc, 0xd}));
  EXPECT_EQ(packet->header_word, 0x12345678u);
  EXPECT_EQ(packet->trailer, 0xabcd);
  const auto& opaque = std::get<OpaquePayload>(packet->payload);
  EXPECT_EQ(opaque.bytes, (std::vector<uint8_t>{'x', 'y', 'z'}));

  // A 13-byte opcode-1 datagram has no payload bytes, which gives an empty opaque payload.
  auto empty = parse_packet(datagram(13, 1));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<OpaquePayload>(empty->payload).bytes.empty());
}

TEST(ParsePacket, PeaksFieldsSitAtTheirOffsets) {
  auto d = datagram(160, 4);
  uint8_t* rec = d.data() + 11;
  // The 12-byte timestamp is little-endian, so a 1 at byte 8 gives 2^64.
  const uint8_t ts[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  std::memcpy(rec, ts, 12);
  rec[12] = 0x63;  // ramp_count 99
  rec[13] = 0x00;
  rec[14] = 1;     // down-ramp
  // The bytes 0x18 and 0xFC read as the little-endian int16 0xFC18, which is -1000.
  rec[15] = 0x18;  // beamsteer -1000
  rec[16] = 0xFC;
  rec[17] = 5;
  rec[18] = 0;
  // The peak entries are 16 bytes each and start at record offset 19, so channel 7 sits at 19 +
  // 7*16 = 131. Its fields are nme 0x0300 = 768, bin 16, then three uint32 powers.
  const uint8_t channel7[16] = {0x00, 0x03, 0x10, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  std::memcpy(rec + 131, channel7, 16);

  auto packet = parse_packet(d);
  ASSERT_TRUE(packet.has_value());
  const PeaksRecord p = std::get<PeaksRecord>(packet->payload);
  EXPECT_TRUE(p.timestamp_ns() == (static_cast<unsigned __int128>(1) << 64));
  EXPECT_EQ(p.ramp_count, 99);
  EXPECT_EQ(p.laser_waveform, 1);
  EXPECT_EQ(p.beamsteer, -1000);
  EXPECT_EQ(p.switch_setting, 5);
  EXPECT_EQ(p.mirror_dir, 0);
  const auto e = p.peaks[7];
  EXPECT_EQ(e.nme, 768);
  EXPECT_EQ(e.bin, 16);
  EXPECT_EQ(e.power_left, 1u);
  EXPECT_EQ(e.power, 2u);
  EXPECT_EQ(e.power_right, 3u);
}

TEST(ParsePacket, HealthAndSdlRecordsAreCopiedByteForByte) {
  const auto health = datagram(277, 5);
  auto packet = parse_packet(health);
  ASSERT_TRUE(packet.has_value());
  const HealthRecord h = std::get<HealthRecord>(packet->payload);
  EXPECT_EQ(std::memcmp(&h, health.data() + 11, sizeof h), 0);
  uint64_t frame = 0;
  // The frame field is at record offset 92. The embedded peaks record at offset 117 fills the last
  // 147 bytes of the 264.
  std::memcpy(&frame, health.data() + 11 + 92, 8);
  EXPECT_EQ(h.frame, frame);
  EXPECT_EQ(std::memcmp(&h.peaks, health.data() + 11 + 117, sizeof(PeaksRecord)), 0);

  const auto sdl = datagram(22, 6);
  packet = parse_packet(sdl);
  ASSERT_TRUE(packet.has_value());
  const SdlRecord s = std::get<SdlRecord>(packet->payload);
  // The Sdl value is little-endian at datagram bytes 18 and 19, which is record offset 7.
  EXPECT_EQ(s.value, static_cast<uint16_t>(sdl[18] | (sdl[19] << 8)));
}
