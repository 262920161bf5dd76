/*
 * Converts headers and points between the frame model and Cap'n Proto builders and readers, and
 * builds a whole frame message. Points move as raw copies: a record's first 42 bytes match the
 * struct's data section, so writers copy them in and readers copy them out, with zeros for what a
 * short section lacks. read_points copies list elements by stride when they are wide enough and
 * have no pointers, and otherwise falls back to read_point_into per element. build_frame runs the
 * build under guard_build, so library exceptions come back as Errors.
 */
#include "tamsio_proto/message_fields.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

#include <capnp/any.h>

#include "common/internal_fault.hpp"
#include "tamsio_proto/message_framing.hpp"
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
  // A wire value of 4 or more has no enumerator, so for example 7 fails here before any other
  // field is read.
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
  // Viewing the builder as an AnyStruct exposes its data section as raw bytes, so no per-field
  // setters are needed.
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
  // The check comes after the copy, so on failure out already holds the copied bytes.
  if (out.drop_reason >= kDropCodeCount) return Error(enum_not_in_schema("DropCode", out.drop_reason));
  return {};
}

void write_points(capnp::List<schema::Point>::Builder out, const Point* points) {
  const unsigned n = out.size();
  if (n == 0) return;
  constexpr size_t kStep = 6 * sizeof(capnp::word);  // the schema's Point: 6 data words, no pointers
  uint8_t* first = capnp::AnyStruct::Builder(out[0]).getDataSection().begin();
  uint8_t* last = capnp::AnyStruct::Builder(out[n - 1]).getDataSection().begin();
  // The loop addresses elements by a fixed stride from the first, so the list must be one
  // contiguous run of 48-byte elements; checking the last element's address confirms that.
  TAMSIO_ASSERT(last == first + size_t(n - 1) * kStep, "point list of {} elements is not contiguous", n);
  for (unsigned i = 0; i < n; ++i) {
    uint8_t* element = first + size_t(i) * kStep;
    // The ten four-byte fields, then drop_reason and six zero bytes: one word.
    std::memcpy(element, &points[i], offsetof(Point, drop_reason));
    const uint64_t tail = points[i].drop_reason;
    std::memcpy(element + offsetof(Point, drop_reason), &tail, sizeof tail);
  }
}

Result<void> read_points(capnp::List<schema::Point>::Reader in, Point* out) {
  const unsigned n = in.size();
  if (n == 0) return {};
  // Elements of a struct list share one layout and sit `step` bytes apart.
  // When each holds at least the 42 encoded bytes and no pointers, copy them
  // as blocks; otherwise read element by element, with zeros for what is
  // missing.
  const capnp::AnyStruct::Reader first_element(in[0]);
  const bool blocks = first_element.getDataSection().size() >= kEncodedPointBytes &&
                      first_element.getPointerSection().size() == 0;
  const auto raw = blocks ? capnp::AnyList::Reader(in).getRawBytes() : kj::ArrayPtr<const kj::byte>();
  // raw.size() % n guards the stride: 10 elements of 48 bytes give 480 raw bytes and a step of 48;
  // a size that n does not divide falls back to element-by-element reads.
  if (blocks && raw.size() % n == 0) {
    const size_t step = raw.size() / n;
    const uint8_t* element = raw.begin();
    for (unsigned i = 0; i < n; ++i, element += step) {
      // The ten four-byte fields, then the code and two zero bytes of padding.
      auto* record = reinterpret_cast<uint8_t*>(&out[i]);
      std::memcpy(record, element, offsetof(Point, drop_reason));
      DropCode code;
      std::memcpy(&code, element + offsetof(Point, drop_reason), sizeof code);
      // Widening the code to 32 bits writes the code and zeroes the two padding bytes in one copy.
      const uint32_t tail = code;
      std::memcpy(record + offsetof(Point, drop_reason), &tail, sizeof tail);
      // When this fails, every earlier point and this one are already written into out.
      if (code >= kDropCodeCount) return Error(enum_not_in_schema("DropCode", code));
    }
    return {};
  }
  for (unsigned i = 0; i < n; ++i) {
    // Reset first, because read_point_into needs zeros on entry and leaves fields beyond a short
    // section untouched.
    out[i] = Point{};
    if (auto r = read_point_into(in[i], out[i]); !r) return r;
  }
  return {};
}

namespace {

// Largest element count of a Cap'n Proto list.
constexpr size_t kMaxListElements = (size_t{1} << 29) - 1;

}  // namespace

Result<void> build_frame(const TamsioFrame& frame, capnp::MessageBuilder& builder,
                         const std::function<void()>& before_points) {
  // initPoints takes an unsigned count, so an oversized list is refused here, before anything is
  // allocated.
  if (frame.points.size() > kMaxListElements) {
    return Error(fmt::format("Too many points for one message: {}", frame.points.size()));
  }
  // guard_build catches library exceptions raised while building and returns them as Errors.
  return guard_build([&] {
    auto root = builder.initRoot<schema::TamsioFrame>();
    write_header(root.initHeader(), frame.header);
    root.initConfig().setText(capnp::Text::Reader(frame.config.c_str(), frame.config.size()));
    if (!frame.points.empty()) {
      if (before_points) before_points();
      auto list = root.initPoints(static_cast<unsigned>(frame.points.size()));
      write_points(list, frame.points.data());
    }
  });
}

Result<void> check_point_count(size_t count, size_t message_bytes) {
  // Dividing rather than multiplying avoids overflow: 100 points against an 800-byte message pass
  // (100 ≤ 100), and 101 fail.
  if (count > message_bytes / kMinEncodedPointBytes) {
    return Error(fmt::format("Point list claims {} points, more than a message of {} bytes can hold", count,
                             message_bytes));
  }
  return {};
}

Result<Point> read_point(schema::Point::Reader in) {
  // Value-initialised to zeros, as read_point_into requires on entry.
  Point p{};
  if (auto r = read_point_into(in, p); !r) return std::move(r).error();
  return p;
}

}  // namespace tamsio::proto
