// The data log's fixed records at their byte offsets, and the packed version
// in both directions.
#include <gtest/gtest.h>

#include <cstring>

#include "tamsio_playback_base/data_log_format.hpp"

using namespace tamsio;
using namespace tamsio::data_log;

namespace {

template <class T, size_t N>
T at(const std::array<uint8_t, N>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);  // the test host is little-endian
  return v;
}

}  // namespace

TEST(DataLogFormat, PackedVersionsUnpack) {
  struct Case {
    uint32_t packed;
    VersionKind kind;
    VersionStage stage;
    const char* text;
  };
  const Case cases[] = {
      {0x00070112, VersionKind::API, VersionStage::Dev, "0.7.1-dev"},
      {0x00020251, VersionKind::Proto, VersionStage::Release, "0.2.2"},
      {0x00020215, VersionKind::Unknown, VersionStage::Dev, "0.2.2-dev"},  // kind 5 is out of range
      {0x01020304, VersionKind::HDL, VersionStage::None, "1.2.3"},
      {0x0A0B0C73, VersionKind::Firmware, VersionStage::Legacy, "10.11.12-legacy"},
      {0xFFFFFF80, VersionKind::Unknown, VersionStage::None, "255.255.255"},  // b0 >= 128: no stage
      {0x000000F3, VersionKind::Firmware, VersionStage::None, "0.0.0"},
      {0x00000000, VersionKind::Unknown, VersionStage::None, "0.0.0"},
  };
  for (const auto& c : cases) {
    const Version v = unpack_version(c.packed);
    EXPECT_EQ(v.kind, c.kind) << std::hex << c.packed;
    EXPECT_EQ(v.stage, c.stage) << std::hex << c.packed;
    EXPECT_EQ(v.short_text(), c.text) << std::hex << c.packed;
  }
}

TEST(DataLogFormat, VersionsPackAndComeBack) {
  EXPECT_EQ(pack_version(kInterfaceVersion), 0x00070112u);
  EXPECT_EQ(pack_version(kCurrentProtoVersion), 0x00020251u);
  EXPECT_EQ(pack_version(Version{}), 0u);
  for (int kind = 0; kind <= 4; ++kind) {
    for (int stage = 0; stage <= 7; ++stage) {
      const Version v{static_cast<VersionKind>(kind), static_cast<VersionStage>(stage), 9, 250, 3};
      EXPECT_EQ(unpack_version(pack_version(v)), v) << kind << " " << stage;
    }
  }
}

TEST(DataLogFormat, RecordsAtTheirOffsets) {
  const auto prefix = encode_prefix(DataLogPrefix{});
  EXPECT_EQ(std::string(prefix.begin(), prefix.begin() + 4), "TMSO");
  EXPECT_EQ(at<uint32_t>(prefix, 4), 28u);

  DataLogHeader h;
  h.created_seconds = -0x0102030405060708;
  h.created_nanoseconds = 999'999'999;
  h.api_version = 0x00070112;
  h.frame_header_size = 26;
  h.total_frames = 0x1122334455667788;
  const auto file = encode_file_header(h);
  EXPECT_EQ(at<int64_t>(file, 0), h.created_seconds);
  EXPECT_EQ(at<int32_t>(file, 8), h.created_nanoseconds);
  EXPECT_EQ(at<uint32_t>(file, 12), h.api_version);
  EXPECT_EQ(at<uint32_t>(file, 16), 26u);
  EXPECT_EQ(at<uint64_t>(file, 20), h.total_frames);
  EXPECT_EQ(decode_file_header(file), h);

  FrameLogHeader r;
  r.timestamp_seconds = 1'700'000'000;
  r.timestamp_nanoseconds = -5;
  r.message_version = 0x00020251;
  r.frame_index_log = 0xA1B2C3D4;
  r.data_size = 0x00ABCDEF;
  r.message_type = 0xBEEF;
  const auto record = encode_frame_header(r);
  EXPECT_EQ(at<int64_t>(record, 0), r.timestamp_seconds);
  EXPECT_EQ(at<int32_t>(record, 8), r.timestamp_nanoseconds);
  EXPECT_EQ(at<uint32_t>(record, 12), r.message_version);
  EXPECT_EQ(at<uint32_t>(record, 16), r.frame_index_log);
  EXPECT_EQ(at<uint32_t>(record, 20), r.data_size);
  EXPECT_EQ(at<uint16_t>(record, 24), r.message_type);
  EXPECT_EQ(decode_frame_header(record), r);
}

TEST(DataLogFormat, RecordTimestampInNanoseconds) {
  FrameLogHeader r;
  r.timestamp_seconds = 1'700'000'000;
  r.timestamp_nanoseconds = 5;
  EXPECT_EQ(r.timestamp_ns(), 1'700'000'000'000'000'005ull);
}
