#include "tamsio_proto/message_fields.hpp"

#include <bit>
#include <cstring>

#include <capnp/any.h>
#include <fmt/format.h>

namespace tamsio::proto {

static_assert(std::endian::native == std::endian::little,
              "points are copied as blocks between the record and the little-endian wire layout");

std::string enum_not_in_schema(const char* enum_name, unsigned value) {
  return fmt::format("Enum value {} is not in the schema of {}", value, enum_name);
}

namespace {

void write_version(schema::Version::Builder out, const Version& v) {
  out.setMajor(v.major);
  out.setMinor(v.minor);
  out.setPatch(v.patch);
  out.setKindStage(v.kind_stage());
}

Version read_version(schema::Version::Reader in) {
  return Version::from_wire(in.getKindStage(), in.getMajor(), in.getMinor(), in.getPatch());
}

}  // namespace

void write_header(schema::FrameHeader::Builder out, const FrameHeader& header) {
  out.setMessageType(static_cast<schema::MessageType>(header.message_type));
  out.setFrameIndex(header.frame_index);
  out.setDeviceType(static_cast<int8_t>(header.device_type));
  out.setDeviceSerial(header.device_serial);
  auto ts = out.initTimestamp();
  ts.setSeconds(header.timestamp_seconds);
  ts.setNanoseconds(header.timestamp_nanoseconds);
  write_version(out.initProtoVersion(), header.proto_version);
  write_version(out.initApiVersion(), header.api_version);
  write_version(out.initFirmwareVersion(), header.firmware_version);
  write_version(out.initHdlVersion(), header.hdl_version);
}

Result<FrameHeader> read_header(schema::FrameHeader::Reader in) {
  const auto message_type = static_cast<uint16_t>(in.getMessageType());
  if (message_type >= kMessageTypeCount) return Error(enum_not_in_schema("MessageType", message_type));
  FrameHeader h;
  h.message_type = static_cast<MessageType>(message_type);
  h.frame_index = in.getFrameIndex();
  h.device_type = device_type_from_wire(in.getDeviceType());
  h.device_serial = in.getDeviceSerial();
  auto ts = in.getTimestamp();
  h.timestamp_seconds = ts.getSeconds();
  h.timestamp_nanoseconds = ts.getNanoseconds();
  h.proto_version = read_version(in.getProtoVersion());
  h.api_version = read_version(in.getApiVersion());
  h.firmware_version = read_version(in.getFirmwareVersion());
  h.hdl_version = read_version(in.getHdlVersion());
  return h;
}

void write_point(schema::Point::Builder out, const Point& point) {
  auto data = capnp::AnyStruct::Builder(kj::mv(out)).getDataSection();
  // The builder allocated the schema's full 48-byte data section, zeroed.
  std::memcpy(data.begin(), &point, kEncodedPointBytes);
}

Result<void> read_point_into(schema::Point::Reader in, Point& out) {
  auto data = capnp::AnyStruct::Reader(in).getDataSection();
  // A field is present only when the data section covers all of it; every
  // field before drop_reason is four bytes wide.
  const size_t n = data.size() >= kEncodedPointBytes ? kEncodedPointBytes : (data.size() / 4) * 4;
  if (n != 0) std::memcpy(&out, data.begin(), n);
  if (out.drop_reason >= kDropCodeCount) return Error(enum_not_in_schema("DropCode", out.drop_reason));
  return {};
}

Result<Point> read_point(schema::Point::Reader in) {
  Point p{};
  if (auto r = read_point_into(in, p); !r) return std::move(r).error();
  return p;
}

}  // namespace tamsio::proto
