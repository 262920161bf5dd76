#include "tamsio_playback_base/data_log_format.hpp"

#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "tamsio_proto/frame_header.hpp"

namespace tamsio::data_log {

namespace {

// Little-endian field access at a byte offset.
template <class T, size_t N>
void put(std::array<uint8_t, N>& out, size_t at, T value) {
  const auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

template <class T, size_t N>
T get(const std::array<uint8_t, N>& in, size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(in[at + i]) << (8 * i);
  return static_cast<T>(u);
}

}  // namespace

uint32_t pack_version(const Version& v) {
  const uint32_t low = ((static_cast<uint32_t>(v.stage) & 0x0F) << 4) | (static_cast<uint32_t>(v.kind) & 0x0F);
  return (uint32_t(v.major) << 24) | (uint32_t(v.minor) << 16) | (uint32_t(v.patch) << 8) | low;
}

Version unpack_version(uint32_t packed) {
  const uint8_t b0 = static_cast<uint8_t>(packed);
  Version v;
  v.kind = (b0 & 15) < 5 ? static_cast<VersionKind>(b0 & 15) : VersionKind::Unknown;
  v.stage = (b0 == 0 || b0 >= 128) ? VersionStage::None : static_cast<VersionStage>((b0 >> 4) & 7);
  v.patch = static_cast<uint8_t>(packed >> 8);
  v.minor = static_cast<uint8_t>(packed >> 16);
  v.major = static_cast<uint8_t>(packed >> 24);
  return v;
}

namespace {

constexpr int32_t kNanosecondsPerSecond = 1'000'000'000;

bool newer(const Version& v, const Version& reader) {
  return std::tie(v.major, v.minor, v.patch) > std::tie(reader.major, reader.minor, reader.patch);
}

std::string_view raw_kind_name(uint32_t packed) {
  const unsigned kind = packed & 15;
  return kind < 5 ? version_kind_name(static_cast<VersionKind>(kind)) : "undefined";
}

}  // namespace

std::optional<HeaderProblem> check_file_header(const DataLogHeader& h) {
  // Offsets in the file: the file header starts after the 8-byte prefix.
  if (h.created_seconds < 0) {
    return HeaderProblem{false, fmt::format("file header: creation time at byte 8 is {} s, before 1970", h.created_seconds)};
  }
  if (h.created_nanoseconds < 0 || h.created_nanoseconds >= kNanosecondsPerSecond) {
    return HeaderProblem{false, fmt::format("file header: creation nanoseconds at byte 16 are {}, outside 0..999999999",
                                            h.created_nanoseconds)};
  }
  if ((h.api_version & 15) != static_cast<uint32_t>(VersionKind::API)) {
    return HeaderProblem{false, fmt::format("file header: interface version at byte 20 is 0x{:08x}, of kind {}, not API",
                                            h.api_version, raw_kind_name(h.api_version))};
  }
  const Version v = unpack_version(h.api_version);
  if (newer(v, kInterfaceVersion)) {
    return HeaderProblem{true, fmt::format("unsupported: file header: written by API {} (byte 20), newer than this reader's {}",
                                           v.short_text(), kInterfaceVersion.short_text())};
  }
  return std::nullopt;
}

std::optional<HeaderProblem> check_frame_header(const FrameLogHeader& h, uint64_t offset) {
  if (h.timestamp_nanoseconds < 0 || h.timestamp_nanoseconds >= kNanosecondsPerSecond) {
    return HeaderProblem{false, fmt::format("timestamp nanoseconds at byte {} are {}, outside 0..999999999", offset + 8,
                                            h.timestamp_nanoseconds)};
  }
  const uint32_t kind = h.message_version & 15;
  if (kind != static_cast<uint32_t>(VersionKind::Proto) && h.message_version != 0) {
    return HeaderProblem{false, fmt::format("message version at byte {} is 0x{:08x}, of kind {}, not Proto", offset + 12,
                                            h.message_version, raw_kind_name(h.message_version))};
  }
  if (h.message_type > static_cast<uint16_t>(MessageType::Heartbeat)) {
    return HeaderProblem{false, fmt::format("message type at byte {} is {}, none of the known ones (0 to {})", offset + 24,
                                            h.message_type, static_cast<uint16_t>(MessageType::Heartbeat))};
  }
  if (h.data_size < kMinRecordLength) {
    return HeaderProblem{false, fmt::format("record length at byte {} is {} bytes, shorter than any frame message ({} bytes)",
                                            offset + 20, h.data_size, kMinRecordLength)};
  }
  const Version v = unpack_version(h.message_version);
  if (kind == static_cast<uint32_t>(VersionKind::Proto) && newer(v, kCurrentProtoVersion)) {
    return HeaderProblem{true, fmt::format("message version at byte {} is {}, newer than this reader's {}", offset + 12,
                                           v.short_text(), kCurrentProtoVersion.short_text())};
  }
  return std::nullopt;
}

std::array<uint8_t, kPrefixSize> encode_prefix(const DataLogPrefix& prefix) {
  std::array<uint8_t, kPrefixSize> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = prefix.magic[i];
  put<uint32_t>(out, 4, prefix.file_header_size);
  return out;
}

DataLogPrefix decode_prefix(const std::array<uint8_t, kPrefixSize>& bytes) {
  DataLogPrefix prefix;
  for (size_t i = 0; i < 4; ++i) prefix.magic[i] = bytes[i];
  prefix.file_header_size = get<uint32_t>(bytes, 4);
  return prefix;
}

std::array<uint8_t, kFileHeaderSize> encode_file_header(const DataLogHeader& h) {
  std::array<uint8_t, kFileHeaderSize> out{};
  put<int64_t>(out, 0, h.created_seconds);
  put<int32_t>(out, 8, h.created_nanoseconds);
  put<uint32_t>(out, 12, h.api_version);
  put<uint32_t>(out, 16, h.frame_header_size);
  put<uint64_t>(out, 20, h.total_frames);
  return out;
}

DataLogHeader decode_file_header(const std::array<uint8_t, kFileHeaderSize>& bytes) {
  DataLogHeader h;
  h.created_seconds = get<int64_t>(bytes, 0);
  h.created_nanoseconds = get<int32_t>(bytes, 8);
  h.api_version = get<uint32_t>(bytes, 12);
  h.frame_header_size = get<uint32_t>(bytes, 16);
  h.total_frames = get<uint64_t>(bytes, 20);
  return h;
}

std::array<uint8_t, kFrameHeaderSize> encode_frame_header(const FrameLogHeader& h) {
  std::array<uint8_t, kFrameHeaderSize> out{};
  put<int64_t>(out, 0, h.timestamp_seconds);
  put<int32_t>(out, 8, h.timestamp_nanoseconds);
  put<uint32_t>(out, 12, h.message_version);
  put<uint32_t>(out, 16, h.frame_index_log);
  put<uint32_t>(out, 20, h.data_size);
  put<uint16_t>(out, 24, h.message_type);
  return out;
}

FrameLogHeader decode_frame_header(const std::array<uint8_t, kFrameHeaderSize>& bytes) {
  FrameLogHeader h;
  h.timestamp_seconds = get<int64_t>(bytes, 0);
  h.timestamp_nanoseconds = get<int32_t>(bytes, 8);
  h.message_version = get<uint32_t>(bytes, 12);
  h.frame_index_log = get<uint32_t>(bytes, 16);
  h.data_size = get<uint32_t>(bytes, 20);
  h.message_type = get<uint16_t>(bytes, 24);
  return h;
}

}  // namespace tamsio::data_log
