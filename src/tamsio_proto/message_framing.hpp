// Standard unpacked Cap'n Proto stream framing for the kit's messages, shared
// by the frame and point-group codecs: a builder with a 1024-word first
// segment, writing the framed bytes, and opening framed bytes under the
// reading limits. Library (kj) exceptions never leave these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <capnp/message.h>

#include "common/error.hpp"

namespace tamsio::proto {

inline constexpr unsigned kFirstSegmentWords = 1024;
inline constexpr uint64_t kTraversalLimitWords = 8'388'608;  // 64 MiB
inline constexpr int kNestingLimit = 64;

// A message arena whose first segment holds kFirstSegmentWords; later segments
// grow heuristically.
class FrameMessageBuilder : public capnp::MallocMessageBuilder {
 public:
  FrameMessageBuilder() : capnp::MallocMessageBuilder(kFirstSegmentWords) {}
};

// Length in bytes of the framed message.
size_t framed_size(capnp::MessageBuilder& builder);
// Length in bytes of the segment table of `segment_count` segments.
size_t segment_table_size(size_t segment_count);
// Writes the segment table of `segments` (segment_table_size bytes) to `out`.
void write_segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments, uint8_t* out);
// Writes the framed message to `out`, which holds at least framed_size() bytes.
void write_framed(capnp::MessageBuilder& builder, uint8_t* out);
std::vector<uint8_t> to_framed_bytes(capnp::MessageBuilder& builder);

capnp::ReaderOptions frame_reader_options();

// Opens `bytes` as one framed message and hands the reader to `read`, with the
// message's own length in bytes (segment table and segments) so that a reader
// can bound what it allocates by it. Library errors (truncation, bad segment
// table, pointers out of bounds, limits exceeded) come back as Errors. Bytes
// after the message are ignored.
Result<void> read_framed(std::span<const uint8_t> bytes,
                         const std::function<Result<void>(capnp::MessageReader&, size_t message_bytes)>& read);

// Runs `build`; a library exception it raises comes back as an Error.
Result<void> guard_build(const std::function<void()>& build);

}  // namespace tamsio::proto
