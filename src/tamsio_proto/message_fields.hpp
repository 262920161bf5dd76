// Field-level conversion between the frame model and its Cap'n Proto structs,
// shared by the frame and point-group codecs. Readers apply the decoding rules
// for out-of-range values; writers fill every field.
#pragma once

#include <string>

#include "common/error.hpp"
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

std::string enum_not_in_schema(const char* enum_name, unsigned value);

}  // namespace tamsio::proto
