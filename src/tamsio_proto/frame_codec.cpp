/*
 * Turns frames into framed Cap'n Proto messages and back. Encoding fills a FrameMessageBuilder
 * through proto::build_frame and then frames it. Every decode ends in decode_frame_into, which
 * reads the header, config text and point list inside proto::read_framed's callback; both
 * decode_frame overloads only wrap it.
 */
#include "tamsio_proto/frame_codec.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "tamsio_proto/message_fields.hpp"
#include "tamsio_proto/message_framing.hpp"

namespace tamsio {

Result<std::vector<uint8_t>> encode_frame(const TamsioFrame& frame) {
  proto::FrameMessageBuilder builder;
  // A build failure returns its error before any framing happens.
  if (auto r = proto::build_frame(frame, builder); !r) return std::move(r).error();
  return proto::to_framed_bytes(builder);
}

Result<size_t> serialize_into(const TamsioFrame& frame, std::span<uint8_t> buffer) {
  proto::FrameMessageBuilder builder;
  if (auto r = proto::build_frame(frame, builder); !r) return std::move(r).error();
  // The size is measured before anything is written, so a short buffer is refused untouched.
  const size_t size = proto::framed_size(builder);
  if (size > buffer.size()) return Error("Buffer too small");
  proto::write_framed(builder, buffer.data());
  return size;
}

Result<TamsioFrame> decode_frame(std::span<const uint8_t> bytes) {
  size_t message_bytes = 0;
  return decode_frame(bytes, message_bytes);
}

Result<TamsioFrame> decode_frame(std::span<const uint8_t> bytes, size_t& message_bytes) {
  // A fresh frame, so decode_frame_into's storage reuse never shows, and nothing is returned on
  // failure.
  TamsioFrame frame;
  if (auto r = decode_frame_into(bytes, frame, message_bytes); !r) return std::move(r).error();
  return frame;
}

Result<void> decode_frame_into(std::span<const uint8_t> bytes, TamsioFrame& frame, size_t& message_bytes_out) {
  return proto::read_framed(bytes, [&](capnp::MessageReader& reader, size_t message_bytes) -> Result<void> {
    // Set as soon as framing is read, so the caller's length is filled even when a later field
    // check fails.
    message_bytes_out = message_bytes;
    auto root = reader.getRoot<schema::TamsioFrame>();
    auto header = proto::read_header(root.getHeader());
    if (!header) return std::move(header).error();
    // The header is stored before config and points are checked, which is why a failed decode
    // leaves the frame partly overwritten.
    frame.header = *header;

    auto text = root.getConfig().getText();
    auto text_bytes = text.asBytes();
    // The raw bytes are checked before assignment, so invalid text never reaches frame.config.
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text_bytes.begin()), text_bytes.size()))) {
      return Error("Frame config text is not valid UTF-8");
    }
    frame.config.assign(text.begin(), text.size());

    auto points = root.getPoints();
    // The count is bounded by the message length before resize, so a forged list length cannot
    // force a huge allocation.
    if (auto bounded = proto::check_point_count(points.size(), message_bytes); !bounded) return bounded;
    // Storage the frame already has is written over, not cleared first.
    frame.points.resize(points.size());
    // The points are copied into the resized storage, and the copy's result is the decode's
    // result.
    return proto::read_points(points, frame.points.data());
  });
}

}  // namespace tamsio
