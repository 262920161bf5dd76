// A frame as a Cap'n Proto `TamsioFrame` message in the standard unpacked
// stream framing: what C callers receive in their buffers and what the data
// log stores. Points travel as 42-byte blocks, no per-field conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "tamsio_proto/frame.hpp"

namespace tamsio {

// The framed message bytes of `frame`. An encoder failure (a frame too large
// for one message) comes back with the library's text.
Result<std::vector<uint8_t>> encode_frame(const TamsioFrame& frame);

// Builds and frames the whole message, then copies it to the start of
// `buffer` and returns its length. When the message is longer than the buffer
// the error is "Buffer too small" and nothing is written.
Result<size_t> serialize_into(const TamsioFrame& frame, std::span<uint8_t> buffer);

// Reads one framed `TamsioFrame` message (bytes after it are ignored). Absent
// parts read as zero or empty. Fails, returning no frame, on truncated or
// malformed framing, out-of-bounds pointers, exceeded reading limits, a
// messageType or dropReason outside the schema, config text that is not UTF-8,
// or a point list longer than the message has words (so the decoded points
// never outgrow 44/8 times the message's length).
Result<TamsioFrame> decode_frame(std::span<const uint8_t> bytes);
// The same, also giving the message's own length in bytes (segment table and
// segments), so that a caller can tell whether the message fills its bytes.
Result<TamsioFrame> decode_frame(std::span<const uint8_t> bytes, size_t& message_bytes);
// The same, into `frame`, whose storage (points, config) is reused: points it
// already holds are written over in place, without being cleared first. On
// failure `frame` holds some of the message's parts and some of its own.
Result<void> decode_frame_into(std::span<const uint8_t> bytes, TamsioFrame& frame, size_t& message_bytes);

}  // namespace tamsio
