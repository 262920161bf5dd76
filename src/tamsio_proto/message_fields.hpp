// Field-level conversion between the frame model and its Cap'n Proto structs,
// shared by the frame and point-group codecs. Readers apply the decoding rules
// for out-of-range values; writers fill every field.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <capnp/list.h>
#include <capnp/message.h>

#include "common/error.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_proto/frame_header.hpp"
#include "tamsio_proto/point.hpp"
#include "tamsio_proto/tamsio.capnp.h"

namespace tamsio::proto {

void write_header(schema::FrameHeader::Builder out, const FrameHeader& header);
// Fails when messageType is not in the schema; deviceType outside -1..3 reads
// as Unknown; versions are split by Version::from_wire.
Result<FrameHeader> read_header(schema::FrameHeader::Reader in);

// Copies the 42 encoded bytes of `point` into the struct's data section.
void write_point(schema::Point::Builder out, const Point& point);
// Reads a point whose data section may be shorter than 42 bytes: fields beyond
// its end read as zero. Fails when dropReason is not in the schema.
Result<Point> read_point(schema::Point::Reader in);
// Same as read_point, into `out`, which must hold zeros on entry.
Result<void> read_point_into(schema::Point::Reader in, Point& out);

// Writes every byte of a freshly allocated list of points (schema layout,
// 48-byte elements): the 42 encoded bytes of each point, in order, and zeros
// after them, so the list's memory need not be zeroed first.
void write_points(capnp::List<schema::Point>::Builder out, const Point* points);
// Reads every element of `in` into out[0..in.size()), writing every byte of
// each record (fields the element lacks read as zero, the two padding bytes
// are zero), whatever `out` held before.
Result<void> read_points(capnp::List<schema::Point>::Reader in, Point* out);

// Builds the whole message of `frame` in `builder`: the header, the config
// text, then the point list, the last thing the message allocates;
// `before_points` runs just before the list is allocated. Fails on more
// points than a list can hold, or with the library's text.
Result<void> build_frame(const TamsioFrame& frame, capnp::MessageBuilder& builder,
                         const std::function<void()>& before_points = {});

// Every encoded point that carries a field takes at least one word of its
// message, however short its data section. A list of zero-sized elements costs
// nothing on the wire (and one word each against the traversal limit) but a
// whole point each when decoded, so a list claiming more points than its
// message has words is refused: decoded points then stay within 44/8 times the
// message's length.
inline constexpr size_t kMinEncodedPointBytes = sizeof(capnp::word);
// Fails with "Point list claims {count} points, more than a message of
// {message_bytes} bytes can hold" when count * 8 exceeds message_bytes.
Result<void> check_point_count(size_t count, size_t message_bytes);

std::string enum_not_in_schema(const char* enum_name, unsigned value);

}  // namespace tamsio::proto
