/*
 * Turns one received datagram into a SensorPacket. The length and opcode are checked first. Then
 * the payload, the bytes between the 11-byte header and the 2-byte trailer, is copied into the
 * record its opcode names. Only after that are the sequence number, header fields and trailer
 * read, so a failing datagram yields an error and never a partly filled packet.
 */
#include "nimbar_receiver/sensor_packet.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tamsio::nimbar {

namespace {

// Decodes a fixed-size record straight into `out`; an error on a size mismatch.
template <class Record>
std::optional<Error> fill_record(SensorPayload& out, std::span<const uint8_t> payload, const char* kind) {
  // The size must match exactly, not just reach a minimum: a 159-byte Dsp datagram gives a
  // 146-byte payload and fails here.
  if (payload.size() != sizeof(Record)) {
    return Error(fmt::format("Payload size mismatch for {}: expected {} bytes, got {}", kind, sizeof(Record),
                             payload.size()));
  }
  // emplace switches the variant to Record first, so the copy lands in the packet's own storage.
  std::memcpy(&out.emplace<Record>(), payload.data(), sizeof(Record));
  return std::nullopt;
}

// Little-endian: the bytes 0x34, 0x12 read as 0x1234.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

Result<SensorPacket> parse_packet(std::span<const uint8_t> datagram) {
  const size_t length = datagram.size();
  if (length < kMinPacketSize) {
    return Error(fmt::format("Packet too small: expected at least {} bytes, got {}", kMinPacketSize, length));
  }
  const uint8_t opcode = datagram[0];
  if (opcode < 1 || opcode > 6) return Error(fmt::format("Invalid opcode: 0x{:02x}", opcode));

  // The length is at least 13 here, so the payload is whatever lies between header and trailer and
  // may be empty; for a 277-byte heartbeat it is 264 bytes.
  const auto payload = datagram.subspan(kPacketHeaderSize, length - kMinPacketSize);
  // Built in place: a record is copied once, from the datagram into the packet.
  Result<SensorPacket> result = SensorPacket{};
  SensorPacket& packet = *result;
  std::optional<Error> failed;
  switch (opcode) {
    case kOpcodeDsp: failed = fill_record<PeaksRecord>(packet.payload, payload, "Dsp"); break;
    case kOpcodeHealth: failed = fill_record<HealthRecord>(packet.payload, payload, "Health"); break;
    case kOpcodeSdl: failed = fill_record<SdlRecord>(packet.payload, payload, "Sdl"); break;
    default: packet.payload = OpaquePayload{std::vector<uint8_t>(payload.begin(), payload.end())}; break;
  }
  if (failed) return std::move(*failed);

  packet.opcode = opcode;
  packet.sequence = read_u16(&datagram[1]);
  std::memcpy(packet.header_bytes.data(), &datagram[3], 4);
  packet.header_word = read_u32(&datagram[7]);
  packet.trailer = read_u16(&datagram[length - 2]);
  return result;
}

}  // namespace tamsio::nimbar
