#include "nimbar_receiver/sensor_packet.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tamsio::nimbar {

namespace {

template <class Record>
Result<SensorPayload> copy_record(std::span<const uint8_t> payload, const char* kind) {
  if (payload.size() != sizeof(Record)) {
    return Error(fmt::format("Payload size mismatch for {}: expected {} bytes, got {}", kind, sizeof(Record),
                             payload.size()));
  }
  Record record;
  std::memcpy(&record, payload.data(), sizeof(Record));
  return SensorPayload(record);
}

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

  const auto payload = datagram.subspan(kPacketHeaderSize, length - kMinPacketSize);
  Result<SensorPayload> decoded = SensorPayload(OpaquePayload{});
  switch (opcode) {
    case kOpcodeDsp: decoded = copy_record<PeaksRecord>(payload, "Dsp"); break;
    case kOpcodeHealth: decoded = copy_record<HealthRecord>(payload, "Health"); break;
    case kOpcodeSdl: decoded = copy_record<SdlRecord>(payload, "Sdl"); break;
    default: decoded = SensorPayload(OpaquePayload{std::vector<uint8_t>(payload.begin(), payload.end())}); break;
  }
  if (!decoded) return std::move(decoded).error();

  SensorPacket packet;
  packet.opcode = opcode;
  packet.sequence = read_u16(&datagram[1]);
  std::memcpy(packet.header_bytes.data(), &datagram[3], 4);
  packet.header_word = read_u32(&datagram[7]);
  packet.payload = std::move(*decoded);
  packet.trailer = read_u16(&datagram[length - 2]);
  return packet;
}

}  // namespace tamsio::nimbar
