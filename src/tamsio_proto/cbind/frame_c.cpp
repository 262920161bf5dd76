// The C face of frame messages: a frame message decoded into the plain header
// and point records of the C header, so that C programs need no Cap'n Proto
// library to read what the clients hand them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "tamsio_api.h"
#include "tamsio_proto/frame_codec.hpp"

namespace {

// A C point is the stored point record, byte for byte.
static_assert(sizeof(TamsioFramePoint) == sizeof(tamsio::Point));
// Field-by-field offsets: a reordered or repadded member in either struct fails the build instead
// of silently shifting values in the block copy of points below.
static_assert(offsetof(TamsioFramePoint, nanosecs_since_frame) == offsetof(tamsio::Point, nanosecs_since_frame));
static_assert(offsetof(TamsioFramePoint, point_index) == offsetof(tamsio::Point, point_index));
static_assert(offsetof(TamsioFramePoint, x) == offsetof(tamsio::Point, x));
static_assert(offsetof(TamsioFramePoint, y) == offsetof(tamsio::Point, y));
static_assert(offsetof(TamsioFramePoint, z) == offsetof(tamsio::Point, z));
static_assert(offsetof(TamsioFramePoint, radial_vel) == offsetof(tamsio::Point, radial_vel));
static_assert(offsetof(TamsioFramePoint, snr_linear) == offsetof(tamsio::Point, snr_linear));
static_assert(offsetof(TamsioFramePoint, calibrated_reflectance) ==
              offsetof(tamsio::Point, calibrated_reflectance));
static_assert(offsetof(TamsioFramePoint, noise_mean_estimate) == offsetof(tamsio::Point, noise_mean_estimate));
static_assert(offsetof(TamsioFramePoint, min_ramp_snr) == offsetof(tamsio::Point, min_ramp_snr));
static_assert(offsetof(TamsioFramePoint, drop_reason) == offsetof(tamsio::Point, drop_reason));

// kind and stage are cast to the C struct's one-byte fields; major, minor and patch are copied as
// they are.
TamsioFrameVersion version_of(const tamsio::Version& v) {
  return TamsioFrameVersion{static_cast<uint8_t>(v.kind), static_cast<uint8_t>(v.stage), v.major, v.minor, v.patch};
}

}  // namespace

// Returns the frame's full point count, or -1 with the last error set. It copies at most
// `capacity` points, so a call with capacity 0 and null points learns the count before the buffer
// is sized. Example: a 1000-point frame with capacity 256 copies 256 and returns 1000. A null
// `header` is allowed and skips the header.
extern "C" int64_t tamsio_frame_decode(const uint8_t* message, size_t length, TamsioFrameHeader* header,
                                       TamsioFramePoint* points, size_t capacity) {
  return tamsio::c_guard("tamsio_frame_decode", [&]() -> int64_t {
    if (!message) {
      tamsio::cbind::set_last_error("tamsio_frame_decode: null message");
      return -1;
    }
    // Null points are accepted only as a count query, with capacity 0.
    if (!points && capacity > 0) {
      tamsio::cbind::set_last_error("tamsio_frame_decode: null points with a capacity above 0");
      return -1;
    }
    auto frame = tamsio::decode_frame(std::span<const uint8_t>(message, length));
    if (!frame) {
      tamsio::cbind::set_last_error(fmt::format("tamsio_frame_decode: {}", frame.error().chain()));
      return -1;
    }
    if (header) {
      const tamsio::FrameHeader& h = frame->header;
      *header = TamsioFrameHeader{};
      header->timestamp_seconds = h.timestamp_seconds;
      header->timestamp_nanoseconds = h.timestamp_nanoseconds;
      header->frame_index = h.frame_index;
      header->message_type = static_cast<uint16_t>(h.message_type);
      header->device_serial = h.device_serial;
      header->device_type = static_cast<int8_t>(h.device_type);
      header->proto_version = version_of(h.proto_version);
      header->api_version = version_of(h.api_version);
      header->firmware_version = version_of(h.firmware_version);
      header->hdl_version = version_of(h.hdl_version);
      // This is the frame's full count, not how many points fit into `points`.
      header->point_count = frame->points.size();
    }
    const size_t n = std::min(capacity, frame->points.size());
    // The block copy relies on the layout asserts above; n never exceeds the caller's capacity.
    if (n > 0) std::memcpy(points, frame->points.data(), n * sizeof(TamsioFramePoint));
    return static_cast<int64_t>(frame->points.size());
  });
}

// Returns 1 and writes *out on success. It returns 0 with the last error set on a null argument or
// an overflowing time, leaving *out untouched. Only the two time fields are copied into a
// FrameHeader, so the conversion is the same one C++ callers get.
extern "C" int32_t tamsio_frame_timestamp_ns(const TamsioFrameHeader* header, int64_t* out) {
  return tamsio::c_guard("tamsio_frame_timestamp_ns", [&]() -> int32_t {
    if (!header || !out) {
      // When both pointers are null, the message names the header.
      tamsio::cbind::set_last_error(fmt::format("tamsio_frame_timestamp_ns: null {}", header ? "out" : "header"));
      return 0;
    }
    tamsio::FrameHeader h;
    h.timestamp_seconds = header->timestamp_seconds;
    h.timestamp_nanoseconds = header->timestamp_nanoseconds;
    const auto ns = h.timestamp_ns();
    // An empty result means seconds times 1e9 plus the nanoseconds does not fit in int64_t.
    if (!ns) {
      tamsio::cbind::set_last_error("tamsio_frame_timestamp_ns: the time does not fit in int64_t");
      return 0;
    }
    *out = *ns;
    return 1;
  });
}
