#include "tamsio_proto/frame_codec.hpp"

#include <fmt/format.h>

#include "tamsio_proto/message_fields.hpp"
#include "tamsio_proto/message_framing.hpp"

namespace tamsio {

namespace {

// Largest element count of a Cap'n Proto list.
constexpr size_t kMaxListElements = (size_t{1} << 29) - 1;

Result<void> build_frame(const TamsioFrame& frame, capnp::MessageBuilder& builder) {
  if (frame.points.size() > kMaxListElements) {
    return Error(fmt::format("Too many points for one message: {}", frame.points.size()));
  }
  return proto::guard_build([&] {
    auto root = builder.initRoot<schema::TamsioFrame>();
    proto::write_header(root.initHeader(), frame.header);
    root.initConfig().setText(capnp::Text::Reader(frame.config.c_str(), frame.config.size()));
    if (!frame.points.empty()) {
      auto list = root.initPoints(static_cast<unsigned>(frame.points.size()));
      for (unsigned i = 0; i < list.size(); ++i) proto::write_point(list[i], frame.points[i]);
    }
  });
}

}  // namespace

Result<std::vector<uint8_t>> encode_frame(const TamsioFrame& frame) {
  proto::FrameMessageBuilder builder;
  if (auto r = build_frame(frame, builder); !r) return std::move(r).error();
  return proto::to_framed_bytes(builder);
}

Result<size_t> serialize_into(const TamsioFrame& frame, std::span<uint8_t> buffer) {
  proto::FrameMessageBuilder builder;
  if (auto r = build_frame(frame, builder); !r) return std::move(r).error();
  const size_t size = proto::framed_size(builder);
  if (size > buffer.size()) return Error("Buffer too small");
  proto::write_framed(builder, buffer.data());
  return size;
}

Result<TamsioFrame> decode_frame(std::span<const uint8_t> bytes) {
  TamsioFrame frame;
  auto r = proto::read_framed(bytes, [&](capnp::MessageReader& reader) -> Result<void> {
    auto root = reader.getRoot<schema::TamsioFrame>();
    auto header = proto::read_header(root.getHeader());
    if (!header) return std::move(header).error();
    frame.header = *header;

    auto text = root.getConfig().getText();
    auto text_bytes = text.asBytes();
    if (!is_valid_utf8({text_bytes.begin(), text_bytes.size()})) {
      return Error("Frame config text is not valid UTF-8");
    }
    frame.config.assign(text.begin(), text.size());

    auto points = root.getPoints();
    frame.points.resize(points.size());
    for (unsigned i = 0; i < points.size(); ++i) {
      if (auto p = proto::read_point_into(points[i], frame.points[i]); !p) return std::move(p).error();
    }
    return {};
  });
  if (!r) return std::move(r).error();
  return frame;
}

bool is_valid_utf8(std::span<const uint8_t> text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const uint8_t c = text[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t cc = text[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace tamsio
