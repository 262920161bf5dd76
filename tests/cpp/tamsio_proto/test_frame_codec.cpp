/*
 * Encodes frames and checks the results in two ways: through decode_frame, and by walking the
 * encoded words with the rawmsg helpers to confirm that each field sits at its documented byte
 * offset. Messages the encoder would never write are built with the library builder
 * (build_raw_frame) or word by word with rawmsg. These exercise decode's rules for out-of-range
 * values, other point sizes, list lengths and hostile bytes. serialize_into and a reused
 * FrameEncoder are held to encode_frame's exact bytes, including at their capacity limits.
 * sample_frame gives fields distinct values, so a misplaced field shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include <capnp/message.h>

#include "raw_message.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/frame_encoder.hpp"
#include "tamsio_proto/message_framing.hpp"
#include "tamsio_proto/tamsio.capnp.h"
#include "tamsio_proto/test_frame.hpp"

using namespace tamsio;

namespace {

// A small frame with a distinct value in every field.
TamsioFrame sample_frame(size_t n_points) {
  TamsioFrame f;
  f.config = "mode=wall; \xc3\xa9t\xc3\xa9";  // UTF-8
  FrameHeader& h = f.header;
  // A distinct byte in each position of the seconds, so a wrong offset or byte order shows in the
  // raw read at timestamp byte 0.
  h.timestamp_seconds = 0x0102030405060708;
  h.timestamp_nanoseconds = 999999999;
  h.frame_index = 0xA1B2C3D4;
  h.message_type = MessageType::TamsioFrame;
  h.device_serial = 0xBEEF;
  h.device_type = DeviceType::Sim;
  h.proto_version = kCurrentProtoVersion;
  h.api_version = kInterfaceVersion;
  // In the raw layout test these versions appear as kindStage 0x37 and 0x44: kind in the high
  // nibble, stage in the low.
  h.firmware_version = {VersionKind::Firmware, VersionStage::Legacy, 4, 5, 6};
  h.hdl_version = {VersionKind::HDL, VersionStage::Rc, 7, 8, 9};
  for (size_t i = 0; i < n_points; ++i) {
    Point p{};
    // Negative times and an index stepping by 4099 give each point distinct values that also
    // exercise sign handling.
    p.nanosecs_since_frame = -int32_t(i) - 1;
    p.point_index = uint32_t(i * 4099);
    p.x = 1.5f + float(i);
    p.y = -2.25f;
    p.z = 3.125f;
    p.radial_vel = -4.0f;
    p.snr_linear = 5.5f;
    p.calibrated_reflectance = 0.75f;
    p.noise_mean_estimate = 6.0f;
    p.min_ramp_snr = 7.0f;
    // Cycling through every drop code covers the whole range of valid codes across the points.
    p.drop_reason = DropCode(i % kDropCodeCount);
    f.points.push_back(p);
  }
  return f;
}

// A failed encode is reported by EXPECT_TRUE before value() is called on it.
std::vector<uint8_t> encode(const TamsioFrame& f) {
  auto r = encode_frame(f);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

// Builds a message with the library's builder, letting the test set values the
// frame model cannot hold.
template <class Fill>
std::vector<uint8_t> build_raw_frame(Fill fill) {
  proto::FrameMessageBuilder builder;
  auto root = builder.initRoot<schema::TamsioFrame>();
  // The fill callback writes straight into the schema builder, so it can set values such as enum
  // numbers or kindStage bytes that the frame model cannot represent.
  fill(root);
  return proto::to_framed_bytes(builder);
}

}  // namespace

TEST(FrameCodec, FieldsSitAtTheirDocumentedOffsets) {
  const TamsioFrame f = sample_frame(3);
  const auto msg = encode(f);
  // split checks that the segment table adds up to the message length; a 3-point frame must fit in
  // one segment.
  const auto segs = rawmsg::split(msg);
  ASSERT_EQ(segs.start.size(), 1u);
  const uint8_t* seg = segs.start[0];

  // The root pointer is word 0 of the segment. The root has no data words and three pointers, used
  // below as header (0), config (1) and points (2).
  const auto root = rawmsg::follow_struct(seg, 0);
  EXPECT_EQ(root.data_words, 0u);
  EXPECT_EQ(root.ptr_words, 3u);

  const auto header = rawmsg::follow_struct(seg, root.pointer_word(0));
  ASSERT_EQ(header.data_words, 2u);
  ASSERT_EQ(header.ptr_words, 5u);
  const uint8_t* hd = header.data();
  EXPECT_EQ(rawmsg::read_at<uint16_t>(hd, 0), 2);  // messageType
  EXPECT_EQ(rawmsg::read_at<int8_t>(hd, 2), -1);   // deviceType
  // Byte 3 and bytes 10 to 15 of the header's data section are unused and must be written as zero.
  EXPECT_EQ(hd[3], 0);
  EXPECT_EQ(rawmsg::read_at<uint32_t>(hd, 4), 0xA1B2C3D4u);  // frameIndex
  EXPECT_EQ(rawmsg::read_at<uint16_t>(hd, 8), 0xBEEF);       // deviceSerial
  for (int b = 10; b < 16; ++b) EXPECT_EQ(hd[b], 0) << "header byte " << b;

  // Header pointer 0 is the timestamp; pointers 1 to 4 are the four versions checked below.
  const auto ts = rawmsg::follow_struct(seg, header.pointer_word(0));
  ASSERT_EQ(ts.data_words, 2u);
  EXPECT_EQ(rawmsg::read_at<int64_t>(ts.data(), 0), 0x0102030405060708);
  EXPECT_EQ(rawmsg::read_at<int32_t>(ts.data(), 8), 999999999);

  struct VersionBytes {
    size_t pointer;
    uint8_t major, minor, patch, kind_stage;
  };
  const VersionBytes versions[] = {
      {1, 0, 2, 2, 0x15}, {2, 0, 7, 1, 0x21}, {3, 4, 5, 6, 0x37}, {4, 7, 8, 9, 0x44}};
  for (const auto& v : versions) {
    const auto loc = rawmsg::follow_struct(seg, header.pointer_word(v.pointer));
    ASSERT_EQ(loc.data_words, 1u);
    const uint8_t* d = loc.data();
    EXPECT_EQ(d[0], v.major);
    EXPECT_EQ(d[1], v.minor);
    EXPECT_EQ(d[2], v.patch);
    EXPECT_EQ(d[3], v.kind_stage) << "version pointer " << v.pointer;
  }

  const auto config = rawmsg::follow_struct(seg, root.pointer_word(1));
  EXPECT_EQ(config.data_words, 0u);
  ASSERT_EQ(config.ptr_words, 1u);
  const uint64_t text_ptr = rawmsg::word_at(seg, config.pointer_word(0));
  // Low two bits 1 mark a list pointer, bits 32 to 34 the element size (2: bytes), and bits 35 and
  // up the count, which includes the NUL terminator.
  ASSERT_EQ(text_ptr & 3, 1u);                                   // list
  EXPECT_EQ((text_ptr >> 32) & 7, 2u);                           // of bytes
  EXPECT_EQ(text_ptr >> 35, f.config.size() + 1);                // NUL-terminated
  // The target lies at the pointer's own word plus one plus its signed offset, counted in 8-byte
  // words.
  const uint8_t* text = seg + (config.pointer_word(0) + 1 + rawmsg::ptr_offset(text_ptr)) * 8;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), f.config.size()), f.config);

  // Points are an inline composite list. Its tag gives 6 data words per element, so each point
  // record is 48 bytes and point i starts at i * 48.
  const auto points = rawmsg::follow_composite_list(seg, root.pointer_word(2));
  ASSERT_EQ(points.count, 3u);
  ASSERT_EQ(points.data_words, 6u);
  EXPECT_EQ(points.ptr_words, 0u);
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* d = points.data() + i * 48;
    const Point& p = f.points[i];
    EXPECT_EQ(rawmsg::read_at<int32_t>(d, 0), p.nanosecs_since_frame);
    EXPECT_EQ(rawmsg::read_at<uint32_t>(d, 4), p.point_index);
    EXPECT_EQ(rawmsg::read_at<float>(d, 8), p.x);
    EXPECT_EQ(rawmsg::read_at<float>(d, 12), p.y);
    EXPECT_EQ(rawmsg::read_at<float>(d, 16), p.z);
    EXPECT_EQ(rawmsg::read_at<float>(d, 20), p.radial_vel);
    EXPECT_EQ(rawmsg::read_at<float>(d, 24), p.snr_linear);
    EXPECT_EQ(rawmsg::read_at<float>(d, 28), p.calibrated_reflectance);
    EXPECT_EQ(rawmsg::read_at<float>(d, 32), p.noise_mean_estimate);
    EXPECT_EQ(rawmsg::read_at<float>(d, 36), p.min_ramp_snr);
    EXPECT_EQ(rawmsg::read_at<uint16_t>(d, 40), p.drop_reason);
    // The six bytes after the 16-bit drop code complete the 48-byte element and must be zero.
    for (int b = 42; b < 48; ++b) EXPECT_EQ(d[b], 0) << "point " << i << " byte " << b;
  }
}

TEST(FrameCodec, EmptyFrameHasNullPointsAndEmptyText) {
  const auto msg = encode(make_default_frame());
  const auto segs = rawmsg::split(msg);
  const uint8_t* seg = segs.start[0];
  const auto root = rawmsg::follow_struct(seg, 0);
  // An empty point list is encoded as a null pointer, while config text is never null: a one-byte
  // list holding only the NUL.
  EXPECT_EQ(rawmsg::word_at(seg, root.pointer_word(2)), 0u);  // points: null
  const auto config = rawmsg::follow_struct(seg, root.pointer_word(1));
  const uint64_t text_ptr = rawmsg::word_at(seg, config.pointer_word(0));
  EXPECT_NE(text_ptr, 0u);           // text always present
  EXPECT_EQ(text_ptr >> 35, 1u);     // just the NUL

  auto back = decode_frame(msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, make_default_frame());
}

TEST(FrameCodec, RoundTripKeepsEveryByteOfEveryPoint) {
  TamsioFrame f = sample_frame(10000);
  // A NaN never compares equal to itself, so the check below uses memcmp, which also proves the
  // NaN's bits survive the round trip.
  f.points[17].x = std::numeric_limits<float>::quiet_NaN();
  const auto msg = encode(f);
  auto back = decode_frame(msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(back->header, f.header);
  EXPECT_EQ(back->config, f.config);
  ASSERT_EQ(back->points.size(), f.points.size());
  for (size_t i = 0; i < f.points.size(); ++i) {
    // Only kEncodedPointBytes are compared, leaving out the padding that follows them in the
    // in-memory Point.
    ASSERT_EQ(std::memcmp(&back->points[i], &f.points[i], kEncodedPointBytes), 0) << "point " << i;
  }
}

TEST(FrameCodec, LargeFramesSpanSegmentsAfterA1024WordFirstSegment) {
  // The first segment holds 1024 words; once a frame outgrows it the point list
  // moves to a later segment.
  size_t single_max = 0;
  // 150 to 180 points spans the size at which a frame stops fitting in one segment. Every first
  // segment must stay within 1024 words, whether or not the frame spills.
  for (size_t n = 150; n <= 180; ++n) {
    const auto segs = rawmsg::split(encode(sample_frame(n)));
    if (segs.words.size() == 1) {
      EXPECT_LE(segs.words[0], 1024u);
      single_max = std::max(single_max, segs.words[0]);
    } else {
      EXPECT_LE(segs.words[0], 1024u);
    }
  }
  // Proves the range actually reaches the boundary: some single-segment frame came within 24 words
  // of the 1024-word limit.
  EXPECT_GT(single_max, 1000u);

  const TamsioFrame big = make_test_frame();
  const auto msg = encode(big);
  const auto segs = rawmsg::split(msg);
  // The default test frame is large enough to need two or more segments, and it must still decode
  // to the same frame.
  EXPECT_GE(segs.words.size(), 2u);
  auto back = decode_frame(msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, big);
}

TEST(FrameCodec, DecodesFromUnalignedBytesAndIgnoresTrailingBytes) {
  const TamsioFrame f = sample_frame(5);
  const auto msg = encode(f);
  // The message is copied at offset 1, so it is not 8-byte aligned, and the span passed below also
  // covers 11 trailing bytes that decoding must ignore.
  std::vector<uint8_t> shifted(msg.size() + 1 + 11);
  std::memcpy(shifted.data() + 1, msg.data(), msg.size());
  auto back = decode_frame(std::span<const uint8_t>(shifted.data() + 1, msg.size() + 11));
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, f);
}

TEST(SerializeInto, CapacityBoundary) {
  const TamsioFrame f = sample_frame(40);
  const auto msg = encode(f);
  // Eight bytes more than the message, all 0xAA, so any write past a given span can be seen.
  std::vector<uint8_t> buf(msg.size() + 8, 0xAA);

  auto short_by_one = serialize_into(f, std::span<uint8_t>(buf.data(), msg.size() - 1));
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error().message(), "Buffer too small");
  // A failed serialize writes nothing, not even a prefix: the whole buffer is checked, not only
  // the span passed in.
  for (uint8_t b : buf) ASSERT_EQ(b, 0xAA);  // untouched

  auto none = serialize_into(f, std::span<uint8_t>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Buffer too small");

  auto exact = serialize_into(f, std::span<uint8_t>(buf.data(), msg.size()));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, msg.size());
  EXPECT_EQ(std::memcmp(buf.data(), msg.data(), msg.size()), 0);
  // An exact fit writes exactly the message: the first byte after it keeps its 0xAA.
  EXPECT_EQ(buf[msg.size()], 0xAA);

  auto roomy = serialize_into(f, buf);
  ASSERT_TRUE(roomy.has_value());
  // A larger buffer returns the message size, not the buffer size.
  EXPECT_EQ(*roomy, msg.size());
}

// One encoder, reused: each message's pieces joined are the bytes of
// encode_frame, whatever the message before; a message of exactly the
// capacity fits and one point more is "Buffer too small", with no pieces.
TEST(FrameEncoder, PiecesAreTheMessageUpToTheCapacity) {
  const TamsioFrame big = sample_frame(3000);
  // The encoder's capacity is exactly the size of the 3000-point message.
  FrameEncoder encoder(encode(big).size());
  auto joined = [&] {
    std::vector<uint8_t> out;
    for (const auto& piece : encoder.pieces()) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  };
  // Sizes run from the largest down to empty and back, crossing the one-segment size on the way,
  // so each message is checked after a different predecessor; 3000 is repeated to show the
  // capacity still fits after reuse.
  for (size_t n : {size_t{3000}, size_t{0}, size_t{1}, size_t{2999}, size_t{170}, size_t{3000}}) {
    const TamsioFrame f = sample_frame(n);
    auto size = encoder.encode(f);
    ASSERT_TRUE(size) << n << ": " << size.error().chain();
    const auto expected = encode(f);
    EXPECT_EQ(*size, expected.size()) << n;
    EXPECT_EQ(joined(), expected) << n;
  }
  // 3001 points exceed the capacity by one point; the failure must also leave no pieces from the
  // previous message.
  auto over = encoder.encode(sample_frame(3001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Buffer too small");
  EXPECT_TRUE(encoder.pieces().empty());
}

// Bytes 42 and 43 of a decoded point record are padding: zero, whatever the
// element holds after its drop code.
TEST(FrameDecode, RecordPaddingIsZero) {
  // Word 0 points to the root at word 1 (no data, three pointers); header and config are null;
  // word 3 points to a 12-word list whose tag at word 4 counts 2 elements of 6 data words.
  std::vector<uint64_t> seg = {
      rawmsg::struct_ptr(0, 0, 3), 0, 0, rawmsg::list_ptr(0, 7, 12), rawmsg::struct_ptr(2, 6, 0),
  };
  for (int i = 0; i < 2; ++i) {
    for (int w = 0; w < 5; ++w) seg.push_back(0x3FC000003FC00000ull);  // 1.5f pairs
    // Each element is five words of float pairs, then a word with drop code 3 in its low 16 bits
    // and ones in the six bytes after it.
    seg.push_back(0xFFFFFFFFFFFF0003ull);                            // drop code 3, then ones
  }
  auto back = decode_frame(rawmsg::frame_segments({seg}));
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  ASSERT_EQ(back->points.size(), 2u);
  for (const Point& p : back->points) {
    EXPECT_EQ(p.drop_reason, 3);
    EXPECT_EQ(p.min_ramp_snr, 1.5f);
    uint8_t padding[2];
    // The two bytes right after kEncodedPointBytes in the decoded Point are its padding; ones in
    // the wire element must not reach them.
    std::memcpy(padding, reinterpret_cast<const uint8_t*>(&p) + kEncodedPointBytes, 2);
    EXPECT_EQ(padding[0], 0);
    EXPECT_EQ(padding[1], 0);
  }
}

TEST(FrameDecode, OutOfRangeValuesFollowTheDecodingRules) {
  // deviceType outside -1..3 reads as 0; kindStage splits by its rules.
  const auto msg = build_raw_frame([](schema::TamsioFrame::Builder root) {
    auto h = root.initHeader();
    h.setMessageType(schema::MessageType::HEARTBEAT);
    h.setDeviceType(7);
    // The expected splits below are: 0x17 reads as Proto and Legacy; 0x4F keeps kind HDL but its
    // stage becomes None; 0x5F and 0x60 give Unknown and None.
    h.initProtoVersion().setKindStage(0x17);
    h.initApiVersion().setKindStage(0x5F);
    h.initFirmwareVersion().setKindStage(0x4F);
    h.initHdlVersion().setKindStage(0x60);
  });
  auto f = decode_frame(msg);
  ASSERT_TRUE(f.has_value()) << f.error().chain();
  EXPECT_EQ(f->header.message_type, MessageType::Heartbeat);
  EXPECT_EQ(f->header.device_type, DeviceType::Unknown);
  EXPECT_EQ(f->header.proto_version.kind, VersionKind::Proto);
  EXPECT_EQ(f->header.proto_version.stage, VersionStage::Legacy);
  EXPECT_EQ(f->header.proto_version.short_text(), "0.0.0-legacy");
  EXPECT_EQ(f->header.api_version.kind, VersionKind::Unknown);
  EXPECT_EQ(f->header.api_version.stage, VersionStage::None);
  EXPECT_EQ(f->header.firmware_version.kind, VersionKind::HDL);
  EXPECT_EQ(f->header.firmware_version.stage, VersionStage::None);
  EXPECT_EQ(f->header.hdl_version.kind, VersionKind::Unknown);
  EXPECT_EQ(f->header.hdl_version.stage, VersionStage::None);
  // No config and no header parts at all: empty text, zero timestamp.
  EXPECT_EQ(f->config, "");
  // No timestamp struct was set, so its fields read as zero.
  EXPECT_EQ(f->header.timestamp_seconds, 0);
  EXPECT_TRUE(f->points.empty());
}

TEST(FrameDecode, PointsWithOtherDataSectionSizes) {
  // Root with a points list whose elements carry 2, 5 and 0 data words.
  auto frame_with_points = [](uint16_t data_words, std::vector<uint64_t> element_words, uint32_t count,
                              uint16_t ptr_words = 0) {
    std::vector<uint64_t> seg = {
        rawmsg::struct_ptr(0, 0, 3),  // root at word 1
        0,                            // header: null
        0,                            // config: null
        rawmsg::list_ptr(0, 7, uint32_t(element_words.size())),  // points: tag at word 4
        rawmsg::struct_ptr(int32_t(count), data_words, ptr_words),  // tag: element count
    };
    seg.insert(seg.end(), element_words.begin(), element_words.end());
    return rawmsg::frame_segments({seg});
  };
  auto pack = [](uint32_t lo, uint32_t hi) { return uint64_t(lo) | (uint64_t(hi) << 32); };
  uint32_t x_bits, y_bits;
  const float x = 1.5f, y = -2.5f;
  std::memcpy(&x_bits, &x, 4);
  std::memcpy(&y_bits, &y, 4);

  // Two data words carry nanosecs, index, x and y; every field past byte 16 reads as zero. A drop
  // code of 0 is not a valid point, per is_valid.
  auto two = decode_frame(frame_with_points(2, {pack(uint32_t(-7), 99), pack(x_bits, y_bits)}, 1));
  ASSERT_TRUE(two.has_value()) << two.error().chain();
  ASSERT_EQ(two->points.size(), 1u);
  const Point& p = two->points[0];
  EXPECT_EQ(p.nanosecs_since_frame, -7);
  EXPECT_EQ(p.point_index, 99u);
  EXPECT_EQ(p.x, 1.5f);
  EXPECT_EQ(p.y, -2.5f);
  EXPECT_EQ(p.z, 0.0f);
  EXPECT_EQ(p.min_ramp_snr, 0.0f);
  EXPECT_EQ(p.drop_reason, 0);
  EXPECT_FALSE(p.is_valid());

  // Five words: every float present, dropReason (byte 40) missing.
  std::vector<uint64_t> five(10, pack(x_bits, x_bits));
  auto fives = decode_frame(frame_with_points(5, five, 2));
  ASSERT_TRUE(fives.has_value()) << fives.error().chain();
  ASSERT_EQ(fives->points.size(), 2u);
  EXPECT_EQ(fives->points[1].min_ramp_snr, 1.5f);
  EXPECT_EQ(fives->points[1].drop_reason, 0);

  // Larger elements (a newer sender's extra fields, with and without a
  // pointer): the first 42 bytes of each are the point, the rest is skipped.
  for (uint16_t ptr_words : {uint16_t{0}, uint16_t{1}}) {
    std::vector<uint64_t> wide;
    for (uint32_t i = 0; i < 3; ++i) {
      wide.push_back(pack(i, 100 + i));
      for (int w = 0; w < 4; ++w) wide.push_back(pack(x_bits, y_bits));
      wide.push_back(pack(5, 0xFFFFFFFF));  // drop code 5, then filler up to byte 48
      wide.push_back(~0ull);                // extra data word
      if (ptr_words) wide.push_back(0);     // null pointer
    }
    auto wides = decode_frame(frame_with_points(7, wide, 3, ptr_words));
    ASSERT_TRUE(wides.has_value()) << wides.error().chain();
    ASSERT_EQ(wides->points.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      const Point& w = wides->points[i];
      EXPECT_EQ(w.nanosecs_since_frame, int32_t(i)) << ptr_words;
      EXPECT_EQ(w.point_index, 100 + i);
      EXPECT_EQ(w.min_ramp_snr, -2.5f);
      EXPECT_EQ(w.drop_reason, 5);
    }
  }

  // Zero-sized elements: all-zero points.
  auto zeros = decode_frame(frame_with_points(0, {}, 3));
  ASSERT_TRUE(zeros.has_value()) << zeros.error().chain();
  ASSERT_EQ(zeros->points.size(), 3u);
  for (const auto& z : zeros->points) EXPECT_EQ(z, Point{});
}

TEST(FrameDecode, PointCountIsBoundedByTheMessageLength) {
  // Root, null header and config, then a points list of `count` elements of
  // `elem_size` (7: inline composite of zero-sized structs), followed by
  // `payload` words.
  auto points_message = [](uint8_t elem_size, uint32_t count, size_t payload_words) {
    std::vector<uint64_t> seg = {rawmsg::struct_ptr(0, 0, 3), 0, 0};
    if (elem_size == 7) {
      seg.push_back(rawmsg::list_ptr(0, 7, 0));
      seg.push_back(rawmsg::struct_ptr(int32_t(count), 0, 0));
    } else {
      seg.push_back(rawmsg::list_ptr(0, elem_size, count));
    }
    seg.resize(seg.size() + payload_words, 0);
    return rawmsg::frame_segments({seg});
  };

  // Eight million zero-sized points in 48 bytes: within the traversal limit,
  // but 352 MB once decoded.
  const auto hostile = points_message(7, 8'000'000, 0);
  ASSERT_EQ(hostile.size(), 48u);
  auto refused = decode_frame(hostile);
  ASSERT_FALSE(refused.has_value()) << refused->points.size() << " points decoded";
  EXPECT_EQ(refused.error().message(), "Point list claims 8000000 points, more than a message of 48 bytes can hold");

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t points;  // 0: refused
  };
  // The cases show a bound of one point per 8-byte word of the whole message: 48 bytes allow 6
  // points, the 40-byte void-list message allows 5, and the 104-byte byte-list message allows 13,
  // so 12 pass and 64 fail.
  const std::vector<Case> cases = {
      {"zero-sized structs, one per word", points_message(7, 6, 0), 6},
      {"zero-sized structs, one more than words", points_message(7, 7, 0), 0},
      {"void list", points_message(0, 1'000'000, 0), 0},
      {"void list within the words", points_message(0, 5, 0), 5},
      // Bytes read as one-byte structs: 64 elements in 8 words of a 13-word message.
      {"byte list", points_message(2, 64, 8), 0},
      {"byte list within the words", points_message(2, 12, 8), 12},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(c.bytes);
    if (c.points == 0) {
      ASSERT_FALSE(r.has_value()) << c.name << ": " << r->points.size() << " points decoded";
      // A refused list names the size of the whole message in bytes, as in the hostile case above.
      EXPECT_NE(r.error().message().find("more than a message of " + std::to_string(c.bytes.size()) + " bytes"),
                std::string::npos)
          << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain();
      ASSERT_EQ(r->points.size(), c.points) << c.name;
      for (const auto& p : r->points) EXPECT_EQ(p, Point{}) << c.name;
    }
  }

  // Frames from the encoder, with full 48-byte points, stay well inside the bound.
  for (const TamsioFrame& f : {make_default_frame(), sample_frame(1), sample_frame(1000), make_test_frame()}) {
    const auto msg = encode(f);
    auto back = decode_frame(msg);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(*back, f);
  }
}

TEST(FrameDecode, HostileBytesGiveAnErrorAndNoFrame) {
  const auto good = encode(sample_frame(10));
  // Copies the good message and overwrites the bytes starting at `byte` with `with`.
  auto patched = [&](size_t byte, std::vector<uint8_t> with) {
    auto m = good;
    std::memcpy(m.data() + byte, with.data(), with.size());
    return m;
  };
  auto as_bytes = [](uint64_t w) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &w, 8);
    return b;
  };
  // Word 0 of the only segment (the root pointer) starts at byte 8.
  const size_t root_at = 8;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message_part;  // expected somewhere in the error; empty for any
  };
  const std::vector<Case> cases = {
      {"empty", {}, "ends prematurely"},
      {"four bytes", {0, 0, 0, 0}, "ends prematurely"},
      {"segment table only", {0, 0, 0, 0, 5, 0, 0, 0}, ""},
      {"truncated by a word", std::vector<uint8_t>(good.begin(), good.end() - 8), ""},
      {"truncated by a byte", std::vector<uint8_t>(good.begin(), good.end() - 1), ""},
      {"segment size beyond the data", patched(4, {0xFF, 0xFF, 0, 0}), ""},
      {"segment count beyond the data", patched(0, {0xE7, 0x03, 0, 0}), ""},
      {"segment count of 2^32", patched(0, {0xFF, 0xFF, 0xFF, 0xFF}), ""},
      {"root pointer out of bounds", patched(root_at, as_bytes(rawmsg::struct_ptr(1 << 20, 0, 3))), ""},
      {"root is a list", patched(root_at, as_bytes(rawmsg::list_ptr(0, 2, 3))), ""},
      {"far pointer to a missing segment", patched(root_at, as_bytes(rawmsg::far_ptr(9, 0))), ""},
      {"message type 4",
       build_raw_frame([](schema::TamsioFrame::Builder r) {
         // Enum numbers outside the schema's values must be refused, with the number named in the
         // error.
         r.initHeader().setMessageType(static_cast<schema::MessageType>(4));
       }),
       "4"},
      {"message type 65535",
       build_raw_frame([](schema::TamsioFrame::Builder r) {
         r.initHeader().setMessageType(static_cast<schema::MessageType>(65535));
       }),
       "65535"},
      {"drop code 22 in the sixth point",
       build_raw_frame([](schema::TamsioFrame::Builder r) {
         auto pts = r.initPoints(10);
         for (unsigned i = 0; i < 10; ++i) pts[i].setDropReason(schema::DropCode::VALID);
         pts[5].setDropReason(static_cast<schema::DropCode>(22));
       }),
       "22"},
      {"non-UTF-8 config",
       build_raw_frame([](schema::TamsioFrame::Builder r) { r.initConfig().setText("ok \xff\xfe bad"); }),
       "UTF-8"},
      {"surrogate in config",
       build_raw_frame([](schema::TamsioFrame::Builder r) { r.initConfig().setText("\xed\xa0\x80"); }),
       "UTF-8"},
      {"truncated UTF-8 sequence in config",
       build_raw_frame([](schema::TamsioFrame::Builder r) { r.initConfig().setText("abc\xe2\x82"); }),
       "UTF-8"},
      {"config text without NUL",
       rawmsg::frame_segments({{rawmsg::struct_ptr(0, 0, 3), 0, rawmsg::struct_ptr(1, 0, 1), 0,
                                rawmsg::list_ptr(0, 2, 8), 0x6161616161616161ull}}),
       ""},
      {"header is a list",
       rawmsg::frame_segments({{rawmsg::struct_ptr(0, 0, 3), rawmsg::list_ptr(2, 5, 1), 0, 0, 0}}),
       ""},
      // Nine million zero-sized points cost nothing on the wire but exceed the
      // traversal limit of 8,388,608 words.
      {"over the traversal limit",
       rawmsg::frame_segments({{rawmsg::struct_ptr(0, 0, 3), 0, 0, rawmsg::list_ptr(0, 7, 0),
                                rawmsg::struct_ptr(9'000'000, 0, 0)}}),
       "traversal limit"},
  };
  // Every case must give an error with a non-empty message; an empty message_part is found at
  // position 0, so it matches any message.
  for (const auto& c : cases) {
    auto r = decode_frame(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_FALSE(r.error().message().empty()) << c.name;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(FrameDecode, EveryTruncationFailsAndMutationsNeverCrash) {
  const auto good = encode(sample_frame(6));
  // Every proper prefix of the message, including the empty one, must fail to decode.
  for (size_t len = 0; len < good.size(); ++len) {
    auto r = decode_frame(std::span<const uint8_t>(good.data(), len));
    EXPECT_FALSE(r.has_value()) << "decoded from the first " << len << " bytes";
  }
  // A fixed seed repeats the same 3000 mutations each run, each replacing one to four random
  // bytes.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    auto m = good;
    const int flips = 1 + int(rng() % 4);
    for (int k = 0; k < flips; ++k) m[rng() % m.size()] = uint8_t(rng());
    auto r = decode_frame(m);
    // A mutation may still decode; if it does, every drop code in the result must be a known one.
    if (r.has_value()) {
      for (const auto& p : r->points) EXPECT_LT(p.drop_reason, kDropCodeCount);
    }
  }
}
