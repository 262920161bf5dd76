#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/internal_fault.hpp"
#include "tamsio_proto/frame.hpp"

using namespace tamsio;

TEST(PointIndex, PacksElevationLowAndAzimuthAbove) {
  struct Case {
    uint16_t azimuth, elevation;
    uint32_t packed;
  };
  const Case cases[] = {
      {5, 4095, 24575},
      {0, 0, 0},
      {65535, 0, 0x0FFFF000u},
      {65535, 4095, 0x0FFFFFFFu},
      {7, 3, (7u << 12) | 3u},
  };
  for (const auto& c : cases) {
    Point p{};
    p.set_point_index(c.azimuth, c.elevation);
    EXPECT_EQ(p.point_index, c.packed) << c.azimuth << "," << c.elevation;
    EXPECT_EQ(p.azimuth_idx(), c.azimuth);
    EXPECT_EQ(p.elevation_idx(), c.elevation);
    EXPECT_EQ(p.point_index >> 28, 0u);
  }
}

TEST(PointIndex, ElevationOf4096OrMoreIsRefusedAndPointKept) {
  for (uint16_t elevation : {uint16_t{4096}, uint16_t{4097}, uint16_t{65535}}) {
    Point p{};
    p.point_index = 1234;
    try {
      p.set_point_index(0, elevation);
      FAIL() << "elevation " << elevation << " accepted";
    } catch (const InternalFault& e) {
      EXPECT_STREQ(e.what(), "Elevation must be less than 4096");
    }
    EXPECT_EQ(p.point_index, 1234u);
  }
}

TEST(PointGeometry, RangeAzimuthElevation) {
  const float half_pi = std::numbers::pi_v<float> / 2;
  struct Case {
    float x, y, z, range, azimuth, elevation;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},
      {0, 0, 2, 2, 0, half_pi},
      {0, 0, -2, 2, 0, -half_pi},
      {3, 4, 0, 5, std::atan2(4.0f, 3.0f), 0},
      {1, 0, 1, std::sqrt(2.0f), 0, std::atan2(1.0f, 1.0f)},
      {-1, 0, 0, 1, std::numbers::pi_v<float>, 0},
      {0, -2, 0, 2, -half_pi, 0},
      {1e-11f, 0, 1e-11f, std::sqrt(2e-22f), 0, 0},  // on the axis within 1e-10: elevation 0
      {1e-11f, 0, 5, 5, 0, half_pi},
  };
  for (const auto& c : cases) {
    Point p{};
    p.x = c.x;
    p.y = c.y;
    p.z = c.z;
    EXPECT_FLOAT_EQ(p.range(), c.range) << c.x << "," << c.y << "," << c.z;
    EXPECT_FLOAT_EQ(p.azimuth(), c.azimuth) << c.x << "," << c.y << "," << c.z;
    EXPECT_FLOAT_EQ(p.elevation(), c.elevation) << c.x << "," << c.y << "," << c.z;
  }
  Point down{};
  down.z = -2;
  EXPECT_FLOAT_EQ(down.elevation() * kDegreesPerRadian, -90.0f);
}

TEST(Version, PrintForms) {
  struct Case {
    Version v;
    const char* short_text;
    const char* labelled;
  };
  const Case cases[] = {
      {kCurrentProtoVersion, "0.2.2", "Proto (0.2.2)"},
      {kInterfaceVersion, "0.7.1-dev", "API (0.7.1-dev)"},
      {Version{}, "0.0.0", "Unknown (0.0.0)"},
      {{VersionKind::Firmware, VersionStage::Alpha, 1, 2, 3}, "1.2.3-alpha", "Firmware (1.2.3-alpha)"},
      {{VersionKind::HDL, VersionStage::Beta, 10, 20, 255}, "10.20.255-beta", "HDL (10.20.255-beta)"},
      {{VersionKind::Proto, VersionStage::Rc, 0, 2, 9}, "0.2.9-rc", "Proto (0.2.9-rc)"},
      {{VersionKind::API, VersionStage::Deprecated, 0, 1, 0}, "0.1.0-deprecated", "API (0.1.0-deprecated)"},
      {{VersionKind::API, VersionStage::Legacy, 0, 1, 0}, "0.1.0-legacy", "API (0.1.0-legacy)"},
      {{static_cast<VersionKind>(9), static_cast<VersionStage>(12), 1, 1, 1}, "1.1.1", "Unknown (1.1.1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.short_text(), c.short_text);
    EXPECT_EQ(c.v.labelled_text(), c.labelled);
  }
}

TEST(Version, WireByteSplitsIntoKindAndStage) {
  struct Case {
    uint8_t byte;
    VersionKind kind;
    VersionStage stage;
  };
  const Case cases[] = {
      {0x15, VersionKind::Proto, VersionStage::Release},
      {0x17, VersionKind::Proto, VersionStage::Legacy},
      {0x21, VersionKind::API, VersionStage::Dev},
      {0x5F, VersionKind::Unknown, VersionStage::None},  // bit 3 set, and 95 >= 80
      {0x18, VersionKind::Proto, VersionStage::None},    // bit 3 set
      {0x4F, VersionKind::HDL, VersionStage::None},
      {0x47, VersionKind::HDL, VersionStage::Legacy},
      {0x50, VersionKind::Unknown, VersionStage::None},  // 80: kind out of range
      {0xFF, VersionKind::Unknown, VersionStage::None},
      {0x00, VersionKind::Unknown, VersionStage::None},
  };
  for (const auto& c : cases) {
    const Version v = Version::from_wire(c.byte, 1, 2, 3);
    EXPECT_EQ(v.kind, c.kind) << int(c.byte);
    EXPECT_EQ(v.stage, c.stage) << int(c.byte);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.patch, 3);
  }
  EXPECT_EQ(kCurrentProtoVersion.kind_stage(), 0x15);
  EXPECT_EQ(kInterfaceVersion.kind_stage(), 0x21);
}

TEST(Version, CompatibilityComparesMajorAndMinorOnly) {
  EXPECT_TRUE(is_compatible_proto_version(kCurrentProtoVersion));
  EXPECT_TRUE(is_compatible_proto_version({VersionKind::Unknown, VersionStage::Legacy, 0, 2, 99}));
  EXPECT_FALSE(is_compatible_proto_version({VersionKind::Proto, VersionStage::Release, 0, 3, 2}));
  EXPECT_FALSE(is_compatible_proto_version({VersionKind::Proto, VersionStage::Release, 1, 2, 2}));
  EXPECT_FALSE(is_compatible_proto_version(Version{}));
}

TEST(FrameHeader, DeviceId) {
  struct Case {
    int8_t type;
    uint16_t serial;
    const char* id;
  };
  const Case cases[] = {
      {-1, 1, "SIM-001"}, {-1, 7, "SIM-007"}, {3, 1234, "NMB-1234"}, {3, 65535, "NMB-65535"},
      {0, 0, "???-000"},  {1, 42, "FDK-042"}, {2, 999, "QRL-999"},   {9, 5, "???-005"},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    h.device_type = static_cast<DeviceType>(c.type);
    h.device_serial = c.serial;
    EXPECT_EQ(h.device_id(), c.id);
  }
  for (int v = -128; v <= 127; ++v) {
    const DeviceType t = device_type_from_wire(static_cast<int8_t>(v));
    EXPECT_EQ(static_cast<int>(t), (v >= -1 && v <= 3) ? v : 0) << v;
  }
}

TEST(TamsioFrame, EmptyFrame) {
  const TamsioFrame f = make_default_frame();
  EXPECT_EQ(f.point_count(), 0u);
  EXPECT_EQ(f.valid_point_count(), 0u);
  EXPECT_EQ(f.frame_time(), 0.0);
  EXPECT_EQ(f.device_id(), "???-000");
  EXPECT_EQ(f.header.message_type, MessageType::Unknown);
  EXPECT_TRUE(f.config.empty());
  EXPECT_EQ(f.description(),
            "Frame 0:\n"
            "  Device: ???-000\n"
            "  Points: 0\n"
            "  Timestamp: 0.000000000\n"
            "  Proto version: Unknown (0.0.0)\n"
            "  API version: Unknown (0.0.0)\n"
            "  Firmware version: Unknown (0.0.0)\n"
            "  HDL version: Unknown (0.0.0)\n"
            "  Sample points:\n");
}

TEST(TamsioFrame, DescriptionShowsFirstFivePoints) {
  TamsioFrame f;
  f.header.frame_index = 17;
  f.header.device_type = DeviceType::Nmb;
  f.header.device_serial = 12;
  f.header.timestamp_seconds = 1700000000;
  f.header.timestamp_nanoseconds = 5000;
  f.header.proto_version = kCurrentProtoVersion;
  f.header.api_version = kInterfaceVersion;
  f.header.firmware_version = {VersionKind::Firmware, VersionStage::Beta, 3, 1, 4};
  for (int i = 0; i < 7; ++i) {
    Point p{};
    p.nanosecs_since_frame = i * 16384;
    p.x = 1.23456f * float(i);
    p.y = -0.5f;
    p.z = 2.0f / 3.0f;
    p.snr_linear = 12.345f;
    p.radial_vel = -0.004f;
    p.drop_reason = i % 2 ? kDropCodeValid : kDropCodeTestBlanked;
    f.points.push_back(p);
  }
  EXPECT_EQ(f.point_count(), 7u);
  EXPECT_EQ(f.valid_point_count(), 3u);
  EXPECT_DOUBLE_EQ(f.frame_time(), 1700000000.000005);
  const std::string expected =
      "Frame 17:\n"
      "  Device: NMB-012\n"
      "  Points: 7\n"
      "  Timestamp: 1700000000.000005000\n"
      "  Proto version: Proto (0.2.2)\n"
      "  API version: API (0.7.1-dev)\n"
      "  Firmware version: Firmware (3.1.4-beta)\n"
      "  HDL version: Unknown (0.0.0)\n"
      "  Sample points:\n"
      "    Point 0: 0 (0.000, -0.500, 0.667), SNR: 12.35, Radial vel: -0.00\n"
      "    Point 1: 16384 (1.235, -0.500, 0.667), SNR: 12.35, Radial vel: -0.00\n"
      "    Point 2: 32768 (2.469, -0.500, 0.667), SNR: 12.35, Radial vel: -0.00\n"
      "    Point 3: 49152 (3.704, -0.500, 0.667), SNR: 12.35, Radial vel: -0.00\n"
      "    Point 4: 65536 (4.938, -0.500, 0.667), SNR: 12.35, Radial vel: -0.00\n";
  EXPECT_EQ(f.description(), expected);

  testing::internal::CaptureStdout();
  f.print_info();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(TamsioFrame, InvalidPointsStayInTheFrame) {
  TamsioFrame f;
  f.points.assign(100, Point{});
  for (auto& p : f.points) p.drop_reason = kDropCodeTestBlanked;
  EXPECT_EQ(f.point_count(), 100u);
  EXPECT_EQ(f.valid_point_count(), 0u);
}
