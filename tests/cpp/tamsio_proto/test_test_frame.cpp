/*
 * Checks the synthetic frame generator: the default grid's size, header fields, angles, point
 * timing and uniform range and SNR, then how options change the timestamp, grid, range and centre
 * blanking, and finally the row-count limit. Each test builds a frame with make_test_frame and
 * inspects its points, which come in row-major order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/internal_fault.hpp"
#include "tamsio_proto/test_frame.hpp"

using namespace tamsio;

TEST(TestFrame, DefaultGeometryAndTiming) {
  const TamsioFrame f = make_test_frame();
  // 23040 points are 32 elevation rows of 720 azimuths each, matching the last point's indices of
  // 31 and 719.
  ASSERT_EQ(f.point_count(), 23040u);
  EXPECT_EQ(f.valid_point_count(), 23040u);
  EXPECT_EQ(f.device_id(), "SIM-001");
  EXPECT_EQ(f.header.message_type, MessageType::TamsioFrame);
  EXPECT_EQ(f.header.proto_version, kCurrentProtoVersion);
  EXPECT_EQ(f.header.api_version, kInterfaceVersion);
  EXPECT_EQ(f.header.firmware_version, Version{});
  EXPECT_EQ(f.frame_time(), 0.0);

  const Point& first = f.points.front();
  EXPECT_EQ(first.nanosecs_since_frame, 0);
  EXPECT_NEAR(first.azimuth() * kDegreesPerRadian, -45.0f, 1e-4);
  EXPECT_NEAR(first.elevation() * kDegreesPerRadian, -22.5f, 1e-4);
  // Row-major: the second point is the next azimuth of row 0.
  EXPECT_EQ(f.points[1].elevation_idx(), 0);
  EXPECT_EQ(f.points[1].azimuth_idx(), 1);
  EXPECT_EQ(f.points[7].nanosecs_since_frame, 0);
  // Timestamps advance in groups of 8 points by 16384 ns each, so points 0 to 7 share time 0 and
  // point 8 starts the next group.
  EXPECT_EQ(f.points[8].nanosecs_since_frame, 16384);

  const Point& last = f.points.back();
  // The last point is index 23039: 23039 / 8 gives 2879 whole groups, and 2879 * 16384 ns is
  // 47169536.
  EXPECT_EQ(last.nanosecs_since_frame, 47169536);
  EXPECT_EQ(last.elevation_idx(), 31);
  EXPECT_EQ(last.azimuth_idx(), 719);
  EXPECT_NEAR(last.azimuth() * kDegreesPerRadian, 45.0f, 1e-4);
  EXPECT_NEAR(last.elevation() * kDegreesPerRadian, 22.5f, 1e-4);
  for (const Point& p : f.points) {
    ASSERT_NEAR(p.range(), 10.0f, 1e-4);
    ASSERT_EQ(p.snr_linear, 10.0f);
    ASSERT_EQ(p.noise_mean_estimate, 1.0f);
  }
}

TEST(TestFrame, ArgumentsAndDropCenter) {
  const TamsioFrame f = make_test_frame({.timestamp_seconds = 5,
                                         .timestamp_nanoseconds = 250000000,
                                         .frame_index = 9,
                                         .elevations = 9,
                                         .azimuths = 9,
                                         .range = 2.0f,
                                         .drop_center = true});
  EXPECT_EQ(f.header.frame_index, 9u);
  // 5 s plus 250000000 ns gives 5.25 s.
  EXPECT_DOUBLE_EQ(f.frame_time(), 5.25);
  ASSERT_EQ(f.point_count(), 81u);
  // Steps of 5.625 and 11.25 degrees: strictly inside the centre box is only
  // the middle point of the middle row.
  size_t blanked = 0;
  for (size_t k = 0; k < f.points.size(); ++k) {
    const Point& p = f.points[k];
    EXPECT_NEAR(p.range(), 2.0f, 1e-5);
    if (p.drop_reason == kDropCodeTestBlanked) {
      ++blanked;
      // Index 40 is row 4, column 4 (4 * 9 + 4), the centre of the 9 by 9 grid.
      EXPECT_EQ(k, 40u);
      EXPECT_EQ(p.snr_linear, 0.0f);
    }
  }
  EXPECT_EQ(blanked, 1u);

  const TamsioFrame one = make_test_frame({.elevations = 1, .azimuths = 1});
  ASSERT_EQ(one.point_count(), 1u);
  // With one azimuth and one elevation, the only point sits at the lower-left corner of the field
  // of view.
  EXPECT_NEAR(one.points[0].azimuth() * kDegreesPerRadian, -45.0f, 1e-4);
  EXPECT_NEAR(one.points[0].elevation() * kDegreesPerRadian, -22.5f, 1e-4);

  EXPECT_EQ(make_test_frame({.elevations = 0}).point_count(), 0u);
}

TEST(TestFrame, MoreThan4096RowsIsRefused) {
  // 4096 rows is the largest count accepted; one more throws InternalFault.
  EXPECT_NO_THROW(make_test_frame({.elevations = 4096, .azimuths = 1}));
  try {
    (void)make_test_frame({.elevations = 4097, .azimuths = 1});
    FAIL() << "4097 rows accepted";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "Elevation must be less than 4096");
  }
}
