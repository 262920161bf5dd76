/*
 * Converts the three fixed data-log headers (file prefix, file header and per-record frame header)
 * between structs and little-endian byte arrays, and checks decoded headers for values a reader
 * cannot accept. Each header has one table of member pointer, byte offset and display name. encode
 * and decode walk that table with std::apply, and place_of looks up a member's offset and name so
 * that check messages can point at the byte where a bad field starts. Compile-time checks make
 * each table cover its header's size with no gaps. Version words pack major, minor and patch into
 * the upper three bytes, and stage and kind into the low byte.
 */
#include "tamsio_playback_base/data_log_format.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "tamsio_proto/frame_header.hpp"

namespace tamsio::data_log {

namespace {

// One field of a fixed header: the member it holds, its first byte within the
// header, and what messages call it. Its width is its type's size; integers
// are little-endian, byte arrays are copied as they are.
template <class Header, class T>
struct Field {
  T Header::*member;
  // Counted from the start of the header, not the file; the checks add the header's own position
  // in the file.
  size_t offset;
  std::string_view name;
};

// Each header's fields, in the order they stand in the file. Both directions,
// and the byte offsets the checks report, come from these tables.
template <class Header>
inline constexpr auto kFields = nullptr;

// Each offset must equal the end of the field before it, and packed_size rejects the table at
// compile time otherwise.
template <>
inline constexpr auto kFields<DataLogPrefix> = std::tuple{
    Field{&DataLogPrefix::magic, 0, "magic"},
    Field{&DataLogPrefix::file_header_size, 4, "file header size"},
};

template <>
inline constexpr auto kFields<DataLogHeader> = std::tuple{
    Field{&DataLogHeader::created_seconds, 0, "creation time"},
    Field{&DataLogHeader::created_nanoseconds, 8, "creation nanoseconds"},
    Field{&DataLogHeader::api_version, 12, "interface version"},
    Field{&DataLogHeader::frame_header_size, 16, "record header size"},
    Field{&DataLogHeader::total_frames, 20, "frame count"},
};

template <>
inline constexpr auto kFields<FrameLogHeader> = std::tuple{
    Field{&FrameLogHeader::timestamp_seconds, 0, "timestamp seconds"},
    Field{&FrameLogHeader::timestamp_nanoseconds, 8, "timestamp nanoseconds"},
    Field{&FrameLogHeader::message_version, 12, "message version"},
    Field{&FrameLogHeader::frame_index_log, 16, "frame index"},
    Field{&FrameLogHeader::data_size, 20, "record length"},
    Field{&FrameLogHeader::message_type, 24, "message type"},
};

// The end of the last field when every field starts where the one before it
// ends; 0 when a table leaves a gap or overlaps.
template <class Header>
constexpr size_t packed_size() {
  // Fold over the fields in table order. Each offset must equal the running end, which then
  // advances by the member's width. Example: fields at 0 (4 bytes) and 4 (4 bytes) give 8; a
  // second field placed at 6 turns packed false and yields 0. sizeof on Header{}.*member is
  // unevaluated and only supplies the width.
  size_t end = 0;
  bool packed = true;
  std::apply([&](const auto&... f) { ((packed = packed && f.offset == end, end = f.offset + sizeof(Header{}.*f.member)), ...); },
             kFields<Header>);
  return packed ? end : 0;
}

// Ties each header-size constant to its table, so a field added without updating the size, or the
// reverse, stops the build.
static_assert(packed_size<DataLogPrefix>() == kPrefixSize);
static_assert(packed_size<DataLogHeader>() == kFileHeaderSize);
static_assert(packed_size<FrameLogHeader>() == kFrameHeaderSize);

template <size_t N, class T>
void put(std::array<uint8_t, N>& out, size_t at, const T& value) {
  // Integers are written least significant byte first, through their unsigned type so that
  // shifting a negative value is well defined. Example: uint16_t 0x1234 becomes 34 12, and int32_t
  // -1 becomes FF FF FF FF.
  if constexpr (std::is_integral_v<T>) {
    const auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(u >> (8 * i));
  } else {
    // Byte arrays are copied unchanged, starting at the field's offset.
    std::copy(value.begin(), value.end(), out.begin() + at);
  }
}

template <size_t N, class T>
void get(const std::array<uint8_t, N>& in, size_t at, T& value) {
  if constexpr (std::is_integral_v<T>) {
    std::make_unsigned_t<T> u = 0;
    // Rebuilds the unsigned value byte by byte. The final cast to T turns FF FF FF FF back into -1
    // for a signed int32_t.
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(in[at + i]) << (8 * i);
    value = static_cast<T>(u);
  } else {
    std::copy(in.begin() + at, in.begin() + at + value.size(), value.begin());
  }
}

template <size_t N, class Header>
std::array<uint8_t, N> encode(const Header& h) {
  // N must be exactly the table's packed size, so the buffer holds every field and nothing more.
  static_assert(packed_size<Header>() == N);
  std::array<uint8_t, N> out{};
  std::apply([&](const auto&... f) { (put(out, f.offset, h.*f.member), ...); }, kFields<Header>);
  return out;
}

template <class Header, size_t N>
Header decode(const std::array<uint8_t, N>& bytes) {
  static_assert(packed_size<Header>() == N);
  // Every member named in the table is overwritten from its bytes.
  Header h;
  std::apply([&](const auto&... f) { (get(bytes, f.offset, h.*f.member), ...); }, kFields<Header>);
  return h;
}

// The table's entry for `member`.
struct Place {
  size_t offset;
  std::string_view name;
};

template <class Header, class T>
constexpr Place place_of(T Header::*member) {
  // An all-ones offset with an empty name is what remains when no field of the table has this
  // member.
  Place place{~size_t{0}, {}};
  auto match = [&](const auto& f) {
    // Fields whose member type differs are skipped at compile time, because pointers to members of
    // different types cannot be compared.
    if constexpr (std::is_same_v<decltype(f.member), T Header::*>) {
      if (f.member == member) place = Place{f.offset, f.name};
    }
  };
  std::apply([&](const auto&... f) { (match(f), ...); }, kFields<Header>);
  return place;
}

}  // namespace

// Layout: major in bits 24–31, minor in 16–23, patch in 8–15, stage in 4–7 and kind in 0–3. Stage
// and kind are masked to four bits each. Example: 1.2.3 with stage 0 and kind 1 packs to
// 0x01020301.
uint32_t pack_version(const Version& v) {
  const uint32_t low = ((static_cast<uint32_t>(v.stage) & 0x0F) << 4) | (static_cast<uint32_t>(v.kind) & 0x0F);
  return (uint32_t(v.major) << 24) | (uint32_t(v.minor) << 16) | (uint32_t(v.patch) << 8) | low;
}

Version unpack_version(uint32_t packed) {
  const uint8_t b0 = static_cast<uint8_t>(packed);
  Version v;
  // Kinds 0 to 4 are taken as they are; 5 to 15 become Unknown.
  v.kind = (b0 & 15) < 5 ? static_cast<VersionKind>(b0 & 15) : VersionKind::Unknown;
  // A low byte of 0, or one with bit 7 set, means no stage. Otherwise bits 4–6 give the stage:
  // 0x21 yields stage 2 and kind 1, while 0x81 yields stage None and kind 1.
  v.stage = (b0 == 0 || b0 >= 128) ? VersionStage::None : static_cast<VersionStage>((b0 >> 4) & 7);
  v.patch = static_cast<uint8_t>(packed >> 8);
  v.minor = static_cast<uint8_t>(packed >> 16);
  v.major = static_cast<uint8_t>(packed >> 24);
  return v;
}

namespace {

constexpr int32_t kNanosecondsPerSecond = 1'000'000'000;

// Compares major, then minor, then patch; stage and kind play no part. Example: 1.3.0 is newer
// than 1.2.9, and 1.2.3 is not newer than 1.2.3.
bool newer(const Version& v, const Version& reader) {
  return std::tie(v.major, v.minor, v.patch) > std::tie(reader.major, reader.minor, reader.patch);
}

// Applies the same range as unpack_version but names kinds 5 to 15 "undefined" for messages.
std::string_view raw_kind_name(uint32_t packed) {
  const unsigned kind = packed & 15;
  return kind < 5 ? version_kind_name(static_cast<VersionKind>(kind)) : "undefined";
}

}  // namespace

std::optional<HeaderProblem> check_file_header(const DataLogHeader& h) {
  // Offsets in the file: the file header starts after the prefix.
  constexpr Place seconds = place_of(&DataLogHeader::created_seconds);
  constexpr Place nanoseconds = place_of(&DataLogHeader::created_nanoseconds);
  constexpr Place version = place_of(&DataLogHeader::api_version);
  // The checks run in order and the first failure is returned. The HeaderProblem flag is true only
  // for a version newer than this reader; every other problem carries false.
  if (h.created_seconds < 0) {
    return HeaderProblem{false, fmt::format("file header: {} at byte {} is {} s, before 1970", seconds.name,
                                            kPrefixSize + seconds.offset, h.created_seconds)};
  }
  // Nanoseconds must lie in 0..999999999; 1000000000 is already rejected.
  if (h.created_nanoseconds < 0 || h.created_nanoseconds >= kNanosecondsPerSecond) {
    return HeaderProblem{false, fmt::format("file header: {} at byte {} are {}, outside 0..999999999", nanoseconds.name,
                                            kPrefixSize + nanoseconds.offset, h.created_nanoseconds)};
  }
  // The low four bits of the interface version must be the API kind before the version number is
  // compared at all.
  if ((h.api_version & 15) != static_cast<uint32_t>(VersionKind::API)) {
    return HeaderProblem{false, fmt::format("file header: {} at byte {} is 0x{:08x}, of kind {}, not API", version.name,
                                            kPrefixSize + version.offset, h.api_version, raw_kind_name(h.api_version))};
  }
  const Version v = unpack_version(h.api_version);
  // Only major.minor.patch are compared, so a newer stage of the same release is accepted.
  if (newer(v, kInterfaceVersion)) {
    return HeaderProblem{true, fmt::format("unsupported: file header: written by API {} (byte {}), newer than this reader's {}",
                                           v.short_text(), kPrefixSize + version.offset, kInterfaceVersion.short_text())};
  }
  return std::nullopt;
}

// `offset` is the record header's position in the file, so every message reports absolute byte
// positions.
std::optional<HeaderProblem> check_frame_header(const FrameLogHeader& h, uint64_t offset) {
  constexpr Place nanoseconds = place_of(&FrameLogHeader::timestamp_nanoseconds);
  constexpr Place version = place_of(&FrameLogHeader::message_version);
  constexpr Place type = place_of(&FrameLogHeader::message_type);
  constexpr Place length = place_of(&FrameLogHeader::data_size);
  if (h.timestamp_nanoseconds < 0 || h.timestamp_nanoseconds >= kNanosecondsPerSecond) {
    return HeaderProblem{false, fmt::format("{} at byte {} are {}, outside 0..999999999", nanoseconds.name,
                                            offset + nanoseconds.offset, h.timestamp_nanoseconds)};
  }
  const uint32_t kind = h.message_version & 15;
  // A message version of exactly 0 passes whatever its kind; any other value must have the Proto
  // kind.
  if (kind != static_cast<uint32_t>(VersionKind::Proto) && h.message_version != 0) {
    return HeaderProblem{false, fmt::format("{} at byte {} is 0x{:08x}, of kind {}, not Proto", version.name,
                                            offset + version.offset, h.message_version, raw_kind_name(h.message_version))};
  }
  // Heartbeat is taken as the highest known message type, so any larger value is refused.
  if (h.message_type > static_cast<uint16_t>(MessageType::Heartbeat)) {
    return HeaderProblem{false, fmt::format("{} at byte {} is {}, none of the known ones (0 to {})", type.name,
                                            offset + type.offset, h.message_type, static_cast<uint16_t>(MessageType::Heartbeat))};
  }
  // A record shorter than kMinRecordLength is refused before its version is compared.
  if (h.data_size < kMinRecordLength) {
    return HeaderProblem{false, fmt::format("{} at byte {} is {} bytes, shorter than any frame message ({} bytes)",
                                            length.name, offset + length.offset, h.data_size, kMinRecordLength)};
  }
  const Version v = unpack_version(h.message_version);
  // The newer-version check applies only to Proto-kind words.
  if (kind == static_cast<uint32_t>(VersionKind::Proto) && newer(v, kCurrentProtoVersion)) {
    return HeaderProblem{true, fmt::format("{} at byte {} is {}, newer than this reader's {}", version.name,
                                           offset + version.offset, v.short_text(), kCurrentProtoVersion.short_text())};
  }
  return std::nullopt;
}

// Each wrapper fixes the array size to its header constant, which encode and decode then check
// against the table.
std::array<uint8_t, kPrefixSize> encode_prefix(const DataLogPrefix& prefix) { return encode<kPrefixSize>(prefix); }

DataLogPrefix decode_prefix(const std::array<uint8_t, kPrefixSize>& bytes) { return decode<DataLogPrefix>(bytes); }

std::array<uint8_t, kFileHeaderSize> encode_file_header(const DataLogHeader& h) { return encode<kFileHeaderSize>(h); }

DataLogHeader decode_file_header(const std::array<uint8_t, kFileHeaderSize>& bytes) { return decode<DataLogHeader>(bytes); }

std::array<uint8_t, kFrameHeaderSize> encode_frame_header(const FrameLogHeader& h) { return encode<kFrameHeaderSize>(h); }

FrameLogHeader decode_frame_header(const std::array<uint8_t, kFrameHeaderSize>& bytes) {
  return decode<FrameLogHeader>(bytes);
}

}  // namespace tamsio::data_log
