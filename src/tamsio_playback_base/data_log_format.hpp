// The Tamsio data log file: an 8-byte prefix ("TMSO" and the file header's
// size), a 28-byte file header, then one record per frame, back to back: a
// 26-byte frame log header and the frame's framed Cap'n Proto message. All
// integers are little-endian; records are packed. Everything that touches the
// bytes of these files lives beside this header: the writer the recorder
// appends with (data_log_writer), the reader playback reads with
// (data_log_reader) and the index of a file's records (record_index). Each
// fixed header is laid out once, as a table of its fields (offset, width,
// name) that encoding, decoding and the checks' messages all read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tamsio_proto/version.hpp"

namespace tamsio::data_log {

inline constexpr std::array<uint8_t, 4> kMagic = {'T', 'M', 'S', 'O'};
inline constexpr size_t kPrefixSize = 8;
inline constexpr size_t kFileHeaderSize = 28;
inline constexpr size_t kFrameHeaderSize = 26;
// Byte offset of the first frame record in every file.
inline constexpr uint64_t kFirstFrameOffset = kPrefixSize + kFileHeaderSize;
// Size of the write buffer of the writer and the read buffer of the reader.
inline constexpr size_t kIoBufferSize = 8192;
// Largest record length (a record's data_size, its payload bytes): the
// recorder writes no longer record and the reader refuses to read one, before
// it allocates. A frame message can be no longer and still decode: the frame
// reading limits traverse at most 64 MiB.
inline constexpr uint32_t kMaxRecordLength = 67'108'864;
// Shortest record length: a framed message is at least its 8-byte segment table.
inline constexpr uint32_t kMinRecordLength = 8;

struct DataLogPrefix {
  std::array<uint8_t, 4> magic = kMagic;
  uint32_t file_header_size = kFileHeaderSize;

  bool operator==(const DataLogPrefix&) const = default;
};

struct DataLogHeader {
  int64_t created_seconds = 0;      // wall clock at file creation, since the Unix epoch
  int32_t created_nanoseconds = 0;
  uint32_t api_version = 0;         // packed version of the writing interface
  uint32_t frame_header_size = kFrameHeaderSize;
  uint64_t total_frames = 0;        // always 0: the writer never updates it

  bool operator==(const DataLogHeader&) const = default;
};

struct FrameLogHeader {
  int64_t timestamp_seconds = 0;      // the frame's timestamp
  int32_t timestamp_nanoseconds = 0;
  uint32_t message_version = 0;       // the frame's proto_version, packed
  uint32_t frame_index_log = 0;       // running number in the recording, across split files
  uint32_t data_size = 0;             // payload length in bytes
  uint16_t message_type = 0;          // the frame's message_type (2 for every recorded frame)

  // timestamp_seconds * 1e9 + timestamp_nanoseconds as unsigned nanoseconds
  // (wrapping, like the unsigned arithmetic it is).
  uint64_t timestamp_ns() const {
    return static_cast<uint64_t>(timestamp_seconds) * 1'000'000'000ull +
           static_cast<uint64_t>(static_cast<int64_t>(timestamp_nanoseconds));
  }

  bool operator==(const FrameLogHeader&) const = default;
};

// major << 24 | minor << 16 | patch << 8 | stage << 4 | kind: the lowest byte
// holds the stage in its high and the kind in its low four bits (the opposite
// of the Cap'n Proto version byte). 0.7.1-dev of the interface packs to 0x00070112.
uint32_t pack_version(const Version& version);
// With b0 the lowest byte: kind b0 & 15 when below 5, else Unknown; stage 0
// when b0 is 0 or 128 and above, else (b0 >> 4) & 7.
Version unpack_version(uint32_t packed);

// What is impossible in a header, found by the checks below: `unsupported`
// for a version newer than this reader, else damage. `text` names the field
// and its byte offset in the file.
struct HeaderProblem {
  bool unsupported = false;
  std::string text;
};

// The file header as the writer cannot have written it: a creation time
// before 1970 or with nanoseconds outside 0..999,999,999, an interface
// version of another kind than API; unsupported when that version is newer
// than this reader's.
std::optional<HeaderProblem> check_file_header(const DataLogHeader& header);
// A record header as the writer cannot have written it: timestamp
// nanoseconds outside 0..999,999,999, a message version of another kind than
// Proto (or none: 0.0.0 of no kind), a message type outside the known ones, a
// length shorter than kMinRecordLength; unsupported when the message version
// is newer than this reader's. `offset` is the record's first byte.
std::optional<HeaderProblem> check_frame_header(const FrameLogHeader& header, uint64_t offset);

std::array<uint8_t, kPrefixSize> encode_prefix(const DataLogPrefix& prefix);
DataLogPrefix decode_prefix(const std::array<uint8_t, kPrefixSize>& bytes);
std::array<uint8_t, kFileHeaderSize> encode_file_header(const DataLogHeader& header);
DataLogHeader decode_file_header(const std::array<uint8_t, kFileHeaderSize>& bytes);
std::array<uint8_t, kFrameHeaderSize> encode_frame_header(const FrameLogHeader& header);
FrameLogHeader decode_frame_header(const std::array<uint8_t, kFrameHeaderSize>& bytes);

}  // namespace tamsio::data_log
