// The data log's fixed records at their byte offsets, and the packed version
// in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "tamsio_playback_base/data_log_format.hpp"

using namespace tamsio;
using namespace tamsio::data_log;

namespace {

// Parses two-digit hex pairs, skipping spaces, into exactly N bytes; a string with more pairs
// fails the test and stops at N so nothing is written past the array, and one with fewer fails the
// final check.
template <size_t N>
std::array<uint8_t, N> bytes_of(const char* hex) {
  std::array<uint8_t, N> out{};
  size_t n = 0;
  for (const char* p = hex; *p != 0;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    EXPECT_LT(n, N) << hex;
    if (n == N) break;
    out[n++] = static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  EXPECT_EQ(n, N) << hex;
  return out;
}

// Bytes 1, 2, 3, ...: every byte of the encoding tells which input byte it came from.
template <size_t N>
std::array<uint8_t, N> counting_bytes() {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(i + 1);
  return out;
}

template <class T, size_t N>
T at(const std::array<uint8_t, N>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);  // the test host is little-endian
  return v;
}

}  // namespace

// Each packed word must unpack to the listed kind, stage and short text, including words whose
// kind or stage is outside the known ones.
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

// Packing the interface and current proto versions gives the words used in the table above, a
// default Version packs to 0, and every kind 0 to 4 with every stage 0 to 7 comes back unchanged
// from pack then unpack.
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

// Fields get values with distinct bytes, so a field encoded at another offset or width fails its
// check; the prefix holds the four magic characters, then the file header size 28 at offset 4.
TEST(DataLogFormat, RecordsAtTheirOffsets) {
  const auto prefix = encode_prefix(DataLogPrefix{});
  EXPECT_EQ(std::string(prefix.begin(), prefix.begin() + 4), "TMSO");
  EXPECT_EQ(at<uint32_t>(prefix, 4), 28u);

  DataLogHeader h;
  // Negative, so the 8-byte field must keep its sign through encode and decode.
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

  // The record header is 26 bytes: times at 0 and 8, version and index at 12 and 16, payload size
  // at 20 and a 2-byte message type at 24.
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
  // timestamp_ns joins both parts: 1,700,000,000 s times 10^9 plus 5 ns is
  // 1,700,000,000,000,000,005.
  EXPECT_EQ(r.timestamp_ns(), 1'700'000'000'000'000'005ull);
}

// Fixed byte strings pin the default prefix and two headers in both directions; fields left out of
// the designated initializers keep their defaults, which the expected bytes must hold too.
TEST(DataLogFormat, KnownHeadersAreTheseBytes) {
  const auto prefix = bytes_of<kPrefixSize>("54 4d 53 4f 1c 00 00 00");
  EXPECT_EQ(encode_prefix(DataLogPrefix{}), prefix);
  EXPECT_EQ(decode_prefix(prefix), DataLogPrefix{});

  const DataLogHeader file{.created_seconds = 1'700'000'000, .created_nanoseconds = 5, .api_version = 0x00070112};
  const auto file_bytes = bytes_of<kFileHeaderSize>(
      "00 f1 53 65 00 00 00 00  05 00 00 00  12 01 07 00  1a 00 00 00  00 00 00 00 00 00 00 00");
  EXPECT_EQ(encode_file_header(file), file_bytes);
  EXPECT_EQ(decode_file_header(file_bytes), file);

  const FrameLogHeader record{.timestamp_seconds = 1'700'000'000,
                              .timestamp_nanoseconds = 123'456'789,
                              .message_version = 0x00020251,
                              .frame_index_log = 7,
                              .data_size = 4096,
                              .message_type = 2};
  const auto record_bytes =
      bytes_of<kFrameHeaderSize>("00 f1 53 65 00 00 00 00  15 cd 5b 07  51 02 02 00  07 00 00 00  00 10 00 00  02 00");
  EXPECT_EQ(encode_frame_header(record), record_bytes);
  EXPECT_EQ(decode_frame_header(record_bytes), record);
}

TEST(DataLogFormat, HeadersComeBackFromTheirBytes) {
  // Every byte read lands in one field and is written back to where it was:
  // a field read from or written to the wrong offset or width shows here.
  EXPECT_EQ(encode_prefix(decode_prefix(counting_bytes<kPrefixSize>())), counting_bytes<kPrefixSize>());
  EXPECT_EQ(encode_file_header(decode_file_header(counting_bytes<kFileHeaderSize>())), counting_bytes<kFileHeaderSize>());
  EXPECT_EQ(encode_frame_header(decode_frame_header(counting_bytes<kFrameHeaderSize>())),
            counting_bytes<kFrameHeaderSize>());

  // And each field's extremes come back, signed ones as signed.
  using I32 = std::numeric_limits<int32_t>;
  using I64 = std::numeric_limits<int64_t>;
  // Minimum, maximum and -1 for each field, so signed fields must keep their sign and unsigned
  // ones their top bit through the round trip.
  const DataLogHeader files[] = {
      {},
      {.created_seconds = I64::min(), .created_nanoseconds = I32::min(), .api_version = 0, .frame_header_size = 0,
       .total_frames = 0},
      {.created_seconds = I64::max(), .created_nanoseconds = I32::max(), .api_version = 0xFFFFFFFF,
       .frame_header_size = 0xFFFFFFFF, .total_frames = ~uint64_t{0}},
      {.created_seconds = -1, .created_nanoseconds = -1, .api_version = 0x80000001, .frame_header_size = 1,
       .total_frames = uint64_t{1} << 63},
  };
  // Each header must survive encode then decode; created_seconds is printed to tell which row
  // failed.
  for (const DataLogHeader& h : files) {
    EXPECT_EQ(decode_file_header(encode_file_header(h)), h) << h.created_seconds;
  }
  const FrameLogHeader records[] = {
      {},
      {.timestamp_seconds = I64::min(), .timestamp_nanoseconds = I32::min(), .message_version = 0, .frame_index_log = 0,
       .data_size = 0, .message_type = 0},
      {.timestamp_seconds = I64::max(), .timestamp_nanoseconds = I32::max(), .message_version = 0xFFFFFFFF,
       .frame_index_log = 0xFFFFFFFF, .data_size = 0xFFFFFFFF, .message_type = 0xFFFF},
      {.timestamp_seconds = -1, .timestamp_nanoseconds = -1, .message_version = 0x80000001, .frame_index_log = 1,
       .data_size = 0x80000000, .message_type = 0x8000},
  };
  for (const FrameLogHeader& r : records) {
    EXPECT_EQ(decode_frame_header(encode_frame_header(r)), r) << r.timestamp_seconds;
  }
  // A magic other than TMSO and the largest header size come back unchanged: decode_prefix returns
  // whatever the bytes hold.
  const DataLogPrefix other{.magic = {'X', 0, 0xFF, 'O'}, .file_header_size = 0xFFFFFFFF};
  EXPECT_EQ(decode_prefix(encode_prefix(other)), other);
}
