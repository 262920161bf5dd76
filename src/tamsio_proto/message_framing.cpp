#include "tamsio_proto/message_framing.hpp"

#include <cstring>
#include <new>

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

namespace tamsio::proto {

size_t framed_size(capnp::MessageBuilder& builder) {
  return capnp::computeSerializedSizeInWords(builder) * sizeof(capnp::word);
}

size_t segment_table_size(size_t segment_count) { return (segment_count / 2 + 1) * sizeof(capnp::word); }

// Segment count minus one, one size per segment, zero padding to a word.
void write_segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments, uint8_t* out) {
  const size_t count = segments.size();
  std::memset(out, 0, segment_table_size(count));
  auto put_u32 = [&](size_t slot, uint32_t v) {
    for (int b = 0; b < 4; ++b) out[slot * 4 + b] = uint8_t(v >> (8 * b));
  };
  put_u32(0, static_cast<uint32_t>(count - 1));
  for (size_t i = 0; i < count; ++i) put_u32(i + 1, static_cast<uint32_t>(segments[i].size()));
}

namespace {

std::vector<uint8_t> segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  std::vector<uint8_t> table(segment_table_size(segments.size()));
  write_segment_table(segments, table.data());
  return table;
}

}  // namespace

void write_framed(capnp::MessageBuilder& builder, uint8_t* out) {
  auto segments = builder.getSegmentsForOutput();
  const auto table = segment_table(segments);
  std::memcpy(out, table.data(), table.size());
  uint8_t* pos = out + table.size();
  for (auto seg : segments) {
    const size_t n = seg.size() * sizeof(capnp::word);
    std::memcpy(pos, seg.begin(), n);
    pos += n;
  }
}

std::vector<uint8_t> to_framed_bytes(capnp::MessageBuilder& builder) {
  auto segments = builder.getSegmentsForOutput();
  const auto table = segment_table(segments);
  std::vector<uint8_t> out;
  out.reserve(capnp::computeSerializedSizeInWords(segments) * sizeof(capnp::word));
  // Appending copies each byte once; no zero-fill first.
  out.insert(out.end(), table.begin(), table.end());
  for (auto seg : segments) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(seg.begin());
    out.insert(out.end(), bytes, bytes + seg.size() * sizeof(capnp::word));
  }
  return out;
}

capnp::ReaderOptions frame_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  return options;
}

namespace {

// The library's own message, without the failed condition and its operand
// values that precede it ("expected <condition> [<values>]; <message>"); the
// operands may hold raw message bytes.
Error from_kj(const kj::Exception& e) {
  const kj::StringPtr description = e.getDescription();
  std::string text(description.begin(), description.size());
  if (text.rfind("expected ", 0) == 0) {
    const size_t sep = text.rfind("; ");
    if (sep != std::string::npos && sep + 2 < text.size()) text = text.substr(sep + 2);
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return Error(text.empty() ? std::string("Malformed message") : text);
}

}  // namespace

Result<void> read_framed(std::span<const uint8_t> bytes,
                         const std::function<Result<void>(capnp::MessageReader&, size_t message_bytes)>& read) {
  // An empty input would read as an empty message; a segment table needs a word.
  if (bytes.size() < sizeof(capnp::word)) {
    return Error(fmt::format("Message ends prematurely: {} bytes, less than a segment table", bytes.size()));
  }
  // A count field of 0xFFFFFFFF announces 2^32 segments; the library would
  // wrap it around to zero and read on.
  const uint32_t count_field = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
                               (uint32_t(bytes[3]) << 24);
  if (count_field == 0xFFFFFFFFu) return Error("Message has too many segments: 4294967296");
  // Only whole words belong to the message; a trailing partial word is never
  // padded into it.
  const size_t words = bytes.size() / sizeof(capnp::word);
  try {
    kj::Array<capnp::word> aligned;
    kj::ArrayPtr<const capnp::word> view;
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
      view = kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), words);
    } else {
      aligned = kj::heapArray<capnp::word>(words);
      std::memcpy(aligned.begin(), bytes.data(), words * sizeof(capnp::word));
      view = aligned.asPtr();
    }
    capnp::FlatArrayMessageReader reader(view, frame_reader_options());
    const size_t message_bytes = size_t(reader.getEnd() - view.begin()) * sizeof(capnp::word);
    return read(reader, message_bytes);
  } catch (const kj::Exception& e) {
    return from_kj(e);
  } catch (const std::bad_alloc&) {
    return Error("Out of memory while decoding the message");
  }
}

Result<void> guard_build(const std::function<void()>& build) {
  try {
    build();
    return {};
  } catch (const kj::Exception& e) {
    return from_kj(e);
  }
}

}  // namespace tamsio::proto
