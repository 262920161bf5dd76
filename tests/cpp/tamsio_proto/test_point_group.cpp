#include <gtest/gtest.h>

#include <cstring>

#include "raw_message.hpp"
#include "tamsio_proto/message_framing.hpp"
#include "tamsio_proto/point_group.hpp"
#include "tamsio_proto/tamsio.capnp.h"

using namespace tamsio;

namespace {

PointGroup sample_group() {
  PointGroup g;
  g.header.message_type = MessageType::PointGroup;
  g.header.device_type = DeviceType::Nmb;
  g.header.device_serial = 77;
  g.header.frame_index = 12;
  g.header.timestamp_seconds = 1700000000;
  g.header.timestamp_nanoseconds = 42;
  g.header.proto_version = kCurrentProtoVersion;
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
  const auto root = rawmsg::follow_struct(seg, 0);
  EXPECT_EQ(root.data_words, 0u);
  EXPECT_EQ(root.ptr_words, 6u);
  const auto info = rawmsg::follow_struct(seg, root.pointer_word(1));
  ASSERT_EQ(info.data_words, 2u);
  EXPECT_EQ(rawmsg::read_at<uint32_t>(info.data(), 0), 0xDEADBEEFu);
  EXPECT_EQ(rawmsg::read_at<uint32_t>(info.data(), 4), 11u);
  EXPECT_EQ(rawmsg::read_at<uint32_t>(info.data(), 8), 22u);
  // Block 2, channel 5 is point 21.
  const auto block2 = rawmsg::follow_struct(seg, root.pointer_word(4));
  EXPECT_EQ(block2.ptr_words, 8u);
  const auto p21 = rawmsg::follow_struct(seg, block2.pointer_word(5));
  EXPECT_EQ(p21.data_words, 6u);
  EXPECT_EQ(std::memcmp(p21.data(), &g.points[21], kEncodedPointBytes), 0);

  auto back = decode_point_group(*msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, g);
}

TEST(PointGroupCodec, AbsentBlocksAndPointsReadAsZeros) {
  const PointGroup g = sample_group();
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
  fill(root.initBlock2().initChannel3(), g.points[19]);
  const auto msg = proto::to_framed_bytes(builder);

  auto back = decode_point_group(msg);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(back->info, PointGroupInfo{});
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    if (i < 16 || i == 19) {
      EXPECT_EQ(back->points[i], g.points[i]) << i;
    } else {
      EXPECT_EQ(back->points[i], Point{}) << i;
    }
  }
}

TEST(PointGroupCodec, RejectsOutOfSchemaValuesAndBrokenBytes) {
  PointGroup bad_code = sample_group();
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
  for (size_t len = 0; len < good->size(); len += 7) {
    EXPECT_FALSE(decode_point_group(std::span<const uint8_t>(good->data(), len)).has_value()) << len;
  }
}
