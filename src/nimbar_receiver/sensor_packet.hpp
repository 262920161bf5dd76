// Decoding of the sensor's datagrams: an 11-byte header (opcode, per-kind
// sequence number, header bytes, header word), the payload, and a 2-byte
// trailer. Opcodes 1 to 3 carry opaque bytes; 4 a PeaksRecord, 5 a
// HealthRecord (the frame heartbeat), 6 an SdlRecord. Field values are not
// checked here; the stages that read them do that.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "nimbar_receiver/sensor_records.hpp"

namespace tamsio::nimbar {

inline constexpr size_t kPacketHeaderSize = 11;
inline constexpr size_t kPacketTrailerSize = 2;
inline constexpr size_t kMinPacketSize = kPacketHeaderSize + kPacketTrailerSize;  // 13
inline constexpr size_t kPeaksPacketSize = kMinPacketSize + sizeof(PeaksRecord);    // 160
inline constexpr size_t kHealthPacketSize = kMinPacketSize + sizeof(HealthRecord);  // 277
inline constexpr size_t kSdlPacketSize = kMinPacketSize + sizeof(SdlRecord);        // 22

inline constexpr uint8_t kOpcodeDsp = 4;
inline constexpr uint8_t kOpcodeHealth = 5;
inline constexpr uint8_t kOpcodeSdl = 6;

// Payload of opcodes 1 to 3, kept but not interpreted.
struct OpaquePayload {
  std::vector<uint8_t> bytes;
};

// The payload by kind: opaque (1-3), Dsp (4), Health (5), Sdl (6).
using SensorPayload = std::variant<OpaquePayload, PeaksRecord, HealthRecord, SdlRecord>;

// A decoded datagram. Owns copies of everything; never refers to the buffer.
struct SensorPacket {
  uint8_t opcode = 0;
  uint16_t sequence = 0;
  std::array<uint8_t, 4> header_bytes{};  // datagram bytes 3 to 6
  uint32_t header_word = 0;               // datagram bytes 7 to 10
  SensorPayload payload;
  uint16_t trailer = 0;                   // the last two bytes
};

// Decodes one datagram. Never reads outside `datagram`. Errors: "Packet too
// small...", "Invalid opcode...", "Payload size mismatch for Dsp|Health|Sdl...".
Result<SensorPacket> parse_packet(std::span<const uint8_t> datagram);

}  // namespace tamsio::nimbar
