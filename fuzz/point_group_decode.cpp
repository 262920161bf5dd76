// Point-group messages through decode_point_group. A group that decodes holds
// only values the model allows and re-encodes to a message that decodes to the
// same bytes.
#include <cstring>

#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "tamsio_proto/point_group.hpp"

namespace {

using namespace tamsio;

void point_group_decode(std::span<const uint8_t> bytes) {
  auto decoded = decode_point_group(bytes);
  // A rejected message passes only if its error has a non-empty message and a chain that is valid
  // UTF-8; nothing else about it is checked.
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message().empty(), "an error without a message");
    FUZZ_CHECK(is_valid_utf8(decoded.error().chain()), "an error text that is not UTF-8");
    return;
  }
  const PointGroup& g = *decoded;
  FUZZ_CHECK(uint16_t(g.header.message_type) < kMessageTypeCount, "message type outside the schema");
  for (const auto& p : g.points) FUZZ_CHECK(p.drop_reason < kDropCodeCount, "drop code outside the schema");

  // Round trip: the decoded group must encode, and that encoding must decode again to an equal
  // header and info.
  auto encoded = encode_point_group(g);
  FUZZ_CHECK(encoded.has_value(), "a decoded group does not encode");
  auto again = decode_point_group(*encoded);
  FUZZ_CHECK(again.has_value(), "a re-encoded group does not decode");
  FUZZ_CHECK(again->header == g.header && again->info == g.info, "a re-encoded group has another header");
  for (size_t i = 0; i < kPointsPerGroup; ++i) {
    // Points are compared as raw memory over their first kEncodedPointBytes bytes rather than with
    // ==, for each of the kPointsPerGroup slots.
    FUZZ_CHECK(std::memcmp(&again->points[i], &g.points[i], kEncodedPointBytes) == 0,
               "a re-encoded group has other points");
  }
}

}  // namespace

TAMSIO_FUZZ_TARGET(point_group_decode, point_group_decode)
