// tamsio_frame_decode, the C reader of frame messages, called in-process on
// messages the codec wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tamsio_api.h"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"

namespace {

// A failed encode is recorded as a test failure and yields an empty vector, so the tests go on to
// fail on decode instead of stopping here.
std::vector<uint8_t> message_of(const tamsio::TamsioFrame& frame) {
  auto bytes = tamsio::encode_frame(frame);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<uint8_t>{};
}

}  // namespace

TEST(FrameDecodeC, HeaderAndPointsComeBackFieldForField) {
  tamsio::TestFrameSpec spec;
  spec.timestamp_seconds = 1'700'000'000;
  spec.timestamp_nanoseconds = 123'456'789;
  spec.frame_index = 4'000'000'000u;
  spec.elevations = 20;
  spec.azimuths = 700;  // several segments
  spec.drop_center = true;
  const tamsio::TamsioFrame frame = tamsio::make_test_frame(spec);
  const std::vector<uint8_t> message = message_of(frame);

  TamsioFrameHeader header;
  // Filling the header with 0xAB makes any field the decoder leaves unwritten show up as a wrong
  // value rather than a lucky zero.
  std::memset(&header, 0xAB, sizeof header);
  // With no point array and capacity 0 only the header is filled; the return value is still the
  // frame's point count, 20 elevations times 700 azimuths = 14000.
  EXPECT_EQ(tamsio_frame_decode(message.data(), message.size(), &header, nullptr, 0), 14000);
  EXPECT_EQ(header.timestamp_seconds, 1'700'000'000);
  EXPECT_EQ(header.timestamp_nanoseconds, 123'456'789);
  EXPECT_EQ(header.frame_index, 4'000'000'000u);
  EXPECT_EQ(header.message_type, 2);
  EXPECT_EQ(header.device_type, -1);
  EXPECT_EQ(header.device_serial, 1);
  EXPECT_EQ(header.point_count, 14000u);
  EXPECT_EQ(header.proto_version.kind, 1);
  EXPECT_EQ(header.proto_version.stage, 5);
  // Major, minor and patch are packed into one number so the whole version 0.2.2 is compared at
  // once.
  EXPECT_EQ((header.proto_version.major << 16) | (header.proto_version.minor << 8) | header.proto_version.patch,
            (0 << 16) | (2 << 8) | 2);
  EXPECT_EQ(header.api_version.kind, 2);
  EXPECT_EQ(header.api_version.minor, 7);
  EXPECT_EQ(header.firmware_version.kind, 0);

  // A short array takes the first points only; nothing past it is written.
  std::vector<TamsioFramePoint> points(101);
  std::memset(points.data(), 0xEE, points.size() * sizeof points[0]);
  EXPECT_EQ(tamsio_frame_decode(message.data(), message.size(), nullptr, points.data(), 100), 14000);
  // A raw memcmp against the codec's own points holds only if TamsioFramePoint and tamsio::Point
  // share one byte layout for these 100 records.
  EXPECT_EQ(std::memcmp(points.data(), frame.points.data(), 100 * sizeof points[0]), 0);
  const std::vector<uint8_t> untouched(sizeof points[0], 0xEE);
  // The 101st slot must still hold 0xEE in every byte, proving the decoder wrote nowhere past the
  // given capacity.
  EXPECT_EQ(std::memcmp(&points[100], untouched.data(), untouched.size()), 0);

  points.resize(14000);
  // With room for every point, all 14000 come back.
  EXPECT_EQ(tamsio_frame_decode(message.data(), message.size(), &header, points.data(), points.size()), 14000);
  size_t blanked = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const tamsio::Point& p = frame.points[i];
    ASSERT_EQ(points[i].x, p.x);
    ASSERT_EQ(points[i].nanosecs_since_frame, p.nanosecs_since_frame);
    ASSERT_EQ(tamsio_point_azimuth_idx(&points[i]), p.azimuth_idx());
    ASSERT_EQ(tamsio_point_elevation_idx(&points[i]), p.elevation_idx());
    // drop_center marks a block of points as dropped; counting the rejected ones here ties the C
    // drop code to the C++ validity check.
    blanked += points[i].drop_reason == TAMSIO_DROP_REJECTED;
  }
  EXPECT_EQ(blanked, frame.points.size() - frame.valid_point_count());
  // Guards against a spec that drops nothing, which would let the equality above pass trivially.
  EXPECT_GT(blanked, 0u);
}

TEST(FrameDecodeC, BytesThatAreNotAFrameMessageGiveMinusOneAndTheReason) {
  const std::vector<uint8_t> message = message_of(tamsio::make_test_frame({}));
  TamsioFrameHeader header{};
  // frame_index is a sentinel: every failing call below must leave it at 77.
  header.frame_index = 77;
  TamsioFramePoint point{};
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t length;
    TamsioFramePoint* points;
    size_t capacity;
    const char* reason;
  } cases[] = {
      {"null message", nullptr, 16, nullptr, 0, "tamsio_frame_decode: null message"},
      {"null points with room for some", message.data(), message.size(), nullptr, 1,
       "tamsio_frame_decode: null points with a capacity above 0"},
      {"empty", message.data(), 0, &point, 1, "tamsio_frame_decode: "},
      {"cut short", message.data(), message.size() - 8, &point, 1, "tamsio_frame_decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tamsio_frame_decode(c.data, c.length, &header, c.points, c.capacity), -1);
    // rfind with position 0 can only match at the start, so this checks that the last error text
    // begins with the expected reason.
    EXPECT_EQ(std::string(tamsio_last_error()).rfind(c.reason, 0), 0u) << tamsio_last_error();
    EXPECT_EQ(header.frame_index, 77u);  // nothing written
  }
}
