// Encoding frame after frame into one arena allocated once: the message's
// segments are carved from the arena, so that no message memory is allocated
// per frame and only the small parts outside the point list are zeroed again;
// the points are written once, straight into their place in the message; and
// the framed message is handed out in pieces (segment table, then segments)
// for one gathered write instead of being copied together. The bytes are
// exactly those of encode_frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <capnp/common.h>

#include "common/error.hpp"
#include "tamsio_proto/frame.hpp"

namespace tamsio {

class FrameEncoder {
 public:
  // An arena of `capacity` bytes (whole words of them), zero-filled.
  explicit FrameEncoder(size_t capacity);

  FrameEncoder(FrameEncoder&&) noexcept = default;
  FrameEncoder& operator=(FrameEncoder&&) noexcept = default;

  // Builds the framed message of `frame` and returns its length in bytes.
  // A message longer than the capacity fails with "Buffer too small"; an
  // encoder failure comes back with the library's text. Either way pieces()
  // is then empty.
  Result<size_t> encode(const TamsioFrame& frame);

  // The framed message of the last successful encode, in order: the segment
  // table, then each segment. Valid until the next encode (moving the
  // encoder keeps them valid).
  std::span<const std::span<const uint8_t>> pieces() const { return pieces_; }

  size_t capacity() const { return capacity_; }

 private:
  class ArenaBuilder;
  struct FreeWords {
    void operator()(capnp::word* words) const;
  };
  using Words = std::unique_ptr<capnp::word[], FreeWords>;

  size_t capacity_;
  size_t arena_words_;
  Words arena_;
  // Words [0, dirty_words_) of the arena may hold bytes of earlier messages;
  // the rest is zero.
  size_t dirty_words_ = 0;
  // Segments that did not fit in the arena, for the current message only.
  std::vector<Words> overflow_;
  std::vector<uint8_t> table_;
  std::vector<std::span<const uint8_t>> pieces_;
};

}  // namespace tamsio
