/*
 * Tests the point-group codec. encode_point_group and decode_point_group must round-trip a full
 * group, and the encoded words are checked in place with the rawmsg helpers. A message built by
 * hand shows that absent blocks, channels and info decode as zeros. Out-of-schema values and
 * cut-short buffers must be refused. The last test is differential: decode_point_group is compared
 * against a decoder that reads the group only through the generated schema readers. It runs over
 * single-word mutations, an unaligned buffer, a two-segment framing and points with odd
 * data-section sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "raw_message.hpp"
#include "tamsio_proto/message_fields.hpp"
#include "tamsio_proto/message_framing.hpp"
#include "tamsio_proto/point_group.hpp"
#include "tamsio_proto/tamsio.capnp.h"

using namespace tamsio;

namespace {

// Gives each point distinct values taken from its index, so a point decoded into the wrong slot
// shows up as a mismatch. Point i gets azimuth i/8 and elevation i%8; for example, point 21 gets
// azimuth 2 and elevation 5. Elevation stays below 8, so set_point_index never throws here.
PointGroup sample_group() {
  PointGroup g;
  g.header.message_type = MessageType::PointGroup;
  g.header.device_type = DeviceType::Nmb;
  g.header.device_serial = 77;
  g.header.frame_index = 12;
  g.header.timestamp_seconds = 1700000000;
  g.header.timestamp_nanoseconds = 42;
  g.header.proto_version = kCurrentProtoVersion;
  // Sets sequence, aux0 and aux1 in that order, as decode_through_schema reads them back.
  g.info = {0xDEADBEEF, 11, 22};
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    Point& p = g.points[i];
    p.nanosecs_since_frame = int32_t(i * 1000);
    p.set_point_index(uint16_t(i / 8), uint16_t(i % 8));
    p.x = float(i) + 0.5f;
    p.y = -float(i);
    p.z = 0.25f;
    p.snr_linear = 9.0f;
    p.drop_reason = kDropCodeValid;
  }
  return g;
}

}  // namespace

TEST(PointGroupCodec, RoundTripAndInfoPositions) {
  const PointGroup g = sample_group();
  auto msg = encode_point_group(g);
  ASSERT_TRUE(msg.has_value()) << msg.error().chain();

  const auto segs = rawmsg::split(*msg);
  const uint8_t* seg = segs.start[0];
  // The root struct sits at word 0 of segment 0. It has no data and six pointers: header, info,
  // then blocks 0 to 3, so pointer 1 is info and pointer 4 is block 2.
  const auto root = rawmsg::follow_struct(seg, 0);
  EXPECT_EQ(root.data_words, 0u);
  EXPECT_EQ(root.ptr_words, 6u);
  const auto info = rawmsg::follow_struct(seg, root.pointer_word(1));
  ASSERT_EQ(info.data_words, 2u);
  // The three 32-bit info values lie at byte offsets 0, 4 and 8, which spans both data words.
  EXPECT_EQ(rawmsg::read_at<uint32_t>(info.data(), 0), 0xDEADBEEFu);
  EXPECT_EQ(rawmsg::read_at<uint32_t>(info.data(), 4), 11u);
  EXPECT_EQ(rawmsg::read_at<uint32_t>(info.data(), 8), 22u);
  // Block 2, channel 5 is point 21.
  const auto block2 = rawmsg::follow_struct(seg, root.pointer_word(4));
  EXPECT_EQ(block2.ptr_words, 8u);
  const auto p21 = rawmsg::follow_struct(seg, block2.pointer_word(5));
  EXPECT_EQ(p21.data_words, 6u);
  // The point's wire data section must match the first kEncodedPointBytes of the in-memory Point,
  // byte for byte.
  EXPECT_EQ(std::memcmp(p21.data(), &g.points[21], kEncodedPointBytes), 0);

  auto back = decode_point_group(*msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, g);
}

TEST(PointGroupCodec, AbsentBlocksAndPointsReadAsZeros) {
  const PointGroup g = sample_group();
  // Builds the message directly with the generated builders rather than the encoder, so it can
  // leave out fields that encode_point_group would always write.
  proto::FrameMessageBuilder builder;
  auto root = builder.initRoot<schema::PointGroup>();
  root.initHeader().setMessageType(schema::MessageType::POINT_GROUP);
  // Blocks 0 and 1 full, block 2 with only channel 3, block 3 absent; no info.
  auto fill = [&](schema::Point::Builder out, const Point& p) {
    out.setNanosecsSinceFrame(p.nanosecs_since_frame);
    out.setPointIndex(p.point_index);
    out.setX(p.x);
    out.setY(p.y);
    out.setZ(p.z);
    out.setSnrLinear(p.snr_linear);
    out.setDropReason(static_cast<schema::DropCode>(p.drop_reason));
  };
  schema::PointBlock::Builder blocks[] = {root.initBlock0(), root.initBlock1()};
  for (size_t b = 0; b < 2; ++b) {
    fill(blocks[b].initChannel0(), g.points[b * 8 + 0]);
    fill(blocks[b].initChannel1(), g.points[b * 8 + 1]);
    fill(blocks[b].initChannel2(), g.points[b * 8 + 2]);
    fill(blocks[b].initChannel3(), g.points[b * 8 + 3]);
    fill(blocks[b].initChannel4(), g.points[b * 8 + 4]);
    fill(blocks[b].initChannel5(), g.points[b * 8 + 5]);
    fill(blocks[b].initChannel6(), g.points[b * 8 + 6]);
    fill(blocks[b].initChannel7(), g.points[b * 8 + 7]);
  }
  // Point 19 is block 2, channel 3 (2 * 8 + 3).
  fill(root.initBlock2().initChannel3(), g.points[19]);
  const auto msg = proto::to_framed_bytes(builder);

  auto back = decode_point_group(msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(back->info, PointGroupInfo{});
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    // Indices below 16 are blocks 0 and 1, which were filled completely.
    if (i < 16 || i == 19) {
      EXPECT_EQ(back->points[i], g.points[i]) << i;
    } else {
      EXPECT_EQ(back->points[i], Point{}) << i;
    }
  }
}

TEST(PointGroupCodec, RejectsOutOfSchemaValuesAndBrokenBytes) {
  PointGroup bad_code = sample_group();
  // The encoder writes the code unchecked, so encoding succeeds; the decoder must then refuse the
  // message.
  bad_code.points[30].drop_reason = 22;
  auto m1 = encode_point_group(bad_code);
  ASSERT_TRUE(m1.has_value());
  EXPECT_FALSE(decode_point_group(*m1).has_value());

  PointGroup bad_type = sample_group();
  bad_type.header.message_type = static_cast<MessageType>(9);
  auto m2 = encode_point_group(bad_type);
  ASSERT_TRUE(m2.has_value());
  EXPECT_FALSE(decode_point_group(*m2).has_value());

  auto good = encode_point_group(sample_group());
  ASSERT_TRUE(good.has_value());
  // Tries every seventh prefix length, starting from the empty buffer; no truncated copy may
  // decode.
  for (size_t len = 0; len < good->size(); len += 7) {
    EXPECT_FALSE(decode_point_group(std::span<const uint8_t>(good->data(), len)).has_value()) << len;
  }
}

namespace {

// The group as the schema's readers see it, point by point: what the decoder
// must give for any bytes, however they are laid out.
Result<PointGroup> decode_through_schema(std::span<const uint8_t> bytes) {
  // Absent blocks and channels are skipped, so their points keep Point{} defaults. The first bad
  // header or point aborts the read with that error.
  PointGroup group;
  auto r = proto::read_framed(bytes, [&](capnp::MessageReader& reader, size_t) -> Result<void> {
    auto root = reader.getRoot<schema::PointGroup>();
    auto header = proto::read_header(root.getHeader());
    if (!header) return std::move(header).error();
    group.header = *header;
    auto info = root.getInfo();
    group.info = {info.getSequence(), info.getAux0(), info.getAux1()};
    auto blocks = {std::pair{root.hasBlock0(), 0}, {root.hasBlock1(), 1}, {root.hasBlock2(), 2}, {root.hasBlock3(), 3}};
    for (auto [present, b] : blocks) {
      if (!present) continue;
      auto block = b == 0 ? root.getBlock0() : b == 1 ? root.getBlock1() : b == 2 ? root.getBlock2() : root.getBlock3();
      using Get = schema::Point::Reader (schema::PointBlock::Reader::*)() const;
      using Has = bool (schema::PointBlock::Reader::*)() const;
      // This table of member-function pointers lets the loop reach channels 0 to 7 by index
      // instead of through eight named calls.
      const std::pair<Has, Get> channels[] = {
          {&schema::PointBlock::Reader::hasChannel0, &schema::PointBlock::Reader::getChannel0},
          {&schema::PointBlock::Reader::hasChannel1, &schema::PointBlock::Reader::getChannel1},
          {&schema::PointBlock::Reader::hasChannel2, &schema::PointBlock::Reader::getChannel2},
          {&schema::PointBlock::Reader::hasChannel3, &schema::PointBlock::Reader::getChannel3},
          {&schema::PointBlock::Reader::hasChannel4, &schema::PointBlock::Reader::getChannel4},
          {&schema::PointBlock::Reader::hasChannel5, &schema::PointBlock::Reader::getChannel5},
          {&schema::PointBlock::Reader::hasChannel6, &schema::PointBlock::Reader::getChannel6},
          {&schema::PointBlock::Reader::hasChannel7, &schema::PointBlock::Reader::getChannel7},
      };
      for (size_t c = 0; c < kChannelsPerBlock; ++c) {
        if (!(block.*channels[c].first)()) continue;
        auto p = proto::read_point((block.*channels[c].second)());
        if (!p) return std::move(p).error();
        // Point slot is block * 8 + channel, the same mapping the encoder's layout uses.
        group.points[size_t(b) * kChannelsPerBlock + c] = *p;
      }
    }
    return {};
  });
  if (!r) return std::move(r).error();
  return group;
}

void expect_same_decoding(std::span<const uint8_t> bytes, const std::string& what) {
  const auto got = decode_point_group(bytes);
  const auto want = decode_through_schema(bytes);
  // Success and failure must agree. On failure, the full error chains are compared as well.
  ASSERT_EQ(got.has_value(), want.has_value()) << what << (got ? "" : got.error().chain());
  if (got) {
    EXPECT_EQ(got->header, want->header) << what;
    EXPECT_EQ(got->info, want->info) << what;
    // Byte for byte: a changed word may hold a NaN.
    for (size_t i = 0; i < kPointsPerGroup; ++i) {
      // memcmp rather than operator==, since a NaN never compares equal to itself.
      EXPECT_EQ(std::memcmp(&got->points[i], &want->points[i], kEncodedPointBytes), 0) << what << ", point " << i;
    }
  } else {
    EXPECT_EQ(got.error().chain(), want.error().chain()) << what;
  }
}

}  // namespace

// Groups are decoded block by block from the segment's words where the layout
// allows it; for every message, laid out by the encoder or not, damaged or
// not, the result (points or error) is what the schema's readers give.
TEST(PointGroupCodec, DecodesEveryLayoutAsTheSchemaReadsIt) {
  PointGroup g = sample_group();
  g.points[5].drop_reason = 9;
  auto encoded = encode_point_group(g);
  ASSERT_TRUE(encoded.has_value());
  const auto segs = rawmsg::split(*encoded);
  // Offset of segment 0 in 8-byte words from the buffer start. Starting here means the framing
  // words before the segment are never mutated.
  const size_t first_word = size_t(segs.start[0] - encoded->data()) / 8;

  // Pointer and data words changed one at a time: null, kind and size fields,
  // offsets moved, sign bits, a far pointer, an out-of-schema drop code.
  const uint64_t xors[] = {1, 2, 3, 4, 1ull << 31, 1ull << 32, 1ull << 33, 1ull << 34, 1ull << 35, 1ull << 48,
                           1ull << 49, 0xFFFFull << 32, 0xFFFFull << 48, 0x20};
  for (size_t w = first_word; w < encoded->size() / 8; ++w) {
    uint64_t word;
    std::memcpy(&word, encoded->data() + w * 8, 8);
    // Each word is also replaced by a null word and two far pointers. Every replacement is tried
    // on a fresh copy of the encoded bytes, so only one word differs at a time.
    std::vector<uint64_t> replacements = {0, rawmsg::far_ptr(0, 1), rawmsg::far_ptr(1, 0)};
    for (uint64_t x : xors) replacements.push_back(word ^ x);
    for (uint64_t v : replacements) {
      auto bytes = *encoded;
      std::memcpy(bytes.data() + w * 8, &v, 8);
      expect_same_decoding(bytes, fmt::format("word {} set to {:#x}", w, v));
    }
  }
  expect_same_decoding(*encoded, "as encoded");

  // Unaligned, with trailing bytes, and as two segments.
  std::vector<uint8_t> shifted(encoded->size() + 3);
  std::memcpy(shifted.data() + 1, encoded->data(), encoded->size());
  // Starts one byte into the vector, so the message is not 8-byte aligned. The span is two bytes
  // longer than the message, so trailing bytes follow it.
  expect_same_decoding(std::span<const uint8_t>(shifted.data() + 1, encoded->size() + 2), "unaligned");
  std::vector<uint64_t> words(segs.words[0]);
  std::memcpy(words.data(), segs.start[0], words.size() * 8);
  // Segment 0's words are framed as the first segment, followed by a second segment of one zero
  // word.
  expect_same_decoding(rawmsg::frame_segments({words, {0}}), "two segments");

  // Points whose data sections are shorter or longer than the schema's.
  for (uint16_t data_words : {0, 3, 5, 7}) {
    // root: no data, 6 pointers; block 0 with eight points of `data_words`.
    std::vector<uint64_t> seg = {rawmsg::struct_ptr(0, 0, 6)};
    // Words 1 to 6 are the root's six pointer slots, all null except block 0.
    for (int i = 0; i < 6; ++i) seg.push_back(0);
    seg[3] = rawmsg::struct_ptr(3, 0, 8);  // root pointer 2 (block 0) at word 3 to word 7
    const size_t block = 7;
    for (int c = 0; c < 8; ++c) seg.push_back(0);
    for (size_t c = 0; c < 8; ++c) {
      const size_t target = seg.size();
      // Offsets count from the word after the pointer. For example, with 3 data words and channel
      // 0, the block is at 7 and the target is 15, so the offset is 15 - 7 - 1 = 7.
      seg[block + c] = rawmsg::struct_ptr(int32_t(target - (block + c) - 1), data_words, 0);
      // High half holds channel + 1 and low half the word index, so every data word in the block
      // differs.
      for (uint16_t d = 0; d < data_words; ++d) seg.push_back(0x0000000100000000ull * (c + 1) + d);
    }
    // Channel 7's data words stay in the segment but no pointer refers to them.
    seg[block + 7] = 0;  // one channel absent
    // Point data sections of 0, 3, 5 and 7 words, against the six the encoder writes, check how
    // short sections and extra words are read.
    expect_same_decoding(rawmsg::frame_segments({seg}), fmt::format("points of {} data words", data_words));
  }
}
