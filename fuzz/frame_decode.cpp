// Frame messages through decode_frame. A frame that decodes stays within the
// message's size (one word per point at least), holds only values the model
// allows, and re-encodes to a message that decodes to the same bytes.
#include <cstring>

#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "tamsio_proto/frame_codec.hpp"

namespace {

using namespace tamsio;

bool same_points(const TamsioFrame& a, const TamsioFrame& b) {
  if (a.points.size() != b.points.size()) return false;
  for (size_t i = 0; i < a.points.size(); ++i) {
    if (std::memcmp(&a.points[i], &b.points[i], kEncodedPointBytes) != 0) return false;
  }
  return true;
}

void frame_decode(std::span<const uint8_t> bytes) {
  auto decoded = decode_frame(bytes);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message().empty(), "an error without a message");
    FUZZ_CHECK(is_valid_utf8(decoded.error().chain()), "an error text that is not UTF-8");
    return;
  }
  const TamsioFrame& f = *decoded;
  FUZZ_CHECK(f.points.size() * 8 <= bytes.size(), "more points than the message has words");
  FUZZ_CHECK(is_valid_utf8(f.config), "config text that is not UTF-8");
  FUZZ_CHECK(uint16_t(f.header.message_type) < kMessageTypeCount, "message type outside the schema");
  FUZZ_CHECK(int(f.header.device_type) >= -1 && int(f.header.device_type) <= 3, "device type outside -1..3");
  for (const auto& p : f.points) FUZZ_CHECK(p.drop_reason < kDropCodeCount, "drop code outside the schema");

  auto encoded = encode_frame(f);
  FUZZ_CHECK(encoded.has_value(), "a decoded frame does not encode");
  auto again = decode_frame(*encoded);
  FUZZ_CHECK(again.has_value(), "a re-encoded frame does not decode");
  FUZZ_CHECK(again->header == f.header && again->config == f.config && same_points(*again, f),
             "a re-encoded frame decodes differently");
}

}  // namespace

TAMSIO_FUZZ_TARGET(frame_decode, frame_decode)
