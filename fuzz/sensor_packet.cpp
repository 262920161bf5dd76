// Sensor datagrams through parse_packet. A datagram that parses is rebuilt
// from the decoded packet and must give back exactly the bytes it came from:
// nothing is lost, invented or read from outside the datagram.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "nimbar_receiver/sensor_packet.hpp"

namespace {

using namespace tamsio::nimbar;

template <class Record>
void append_record(std::vector<uint8_t>& out, const Record& record) {
  // Appends the record's bytes as they lie in memory (sizeof bytes), so the record type's layout
  // must match its wire bytes for the rebuilt datagram to be equal.
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  out.insert(out.end(), p, p + sizeof record);
}

void sensor_packet(std::span<const uint8_t> datagram) {
  auto parsed = parse_packet(datagram);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty(), "an error without a message");
    return;
  }
  const SensorPacket& p = *parsed;
  FUZZ_CHECK(p.opcode >= 1 && p.opcode <= 6, "opcode outside 1..6 accepted");

  // Rebuilds in wire order: the opcode, the sequence low byte then high byte, the header bytes,
  // then header_word as four bytes with the lowest first.
  std::vector<uint8_t> rebuilt = {p.opcode, uint8_t(p.sequence), uint8_t(p.sequence >> 8)};
  rebuilt.insert(rebuilt.end(), p.header_bytes.begin(), p.header_bytes.end());
  for (int b = 0; b < 4; ++b) rebuilt.push_back(uint8_t(p.header_word >> (8 * b)));
  // Opaque payloads are allowed only for opcodes 1 to 3, and each record type only for its own
  // opcode; the last branch takes the variant to hold an SdlRecord.
  if (const auto* opaque = std::get_if<OpaquePayload>(&p.payload)) {
    FUZZ_CHECK(p.opcode <= 3, "opaque payload for a record opcode");
    rebuilt.insert(rebuilt.end(), opaque->bytes.begin(), opaque->bytes.end());
  } else if (const auto* peaks = std::get_if<PeaksRecord>(&p.payload)) {
    FUZZ_CHECK(p.opcode == kOpcodeDsp, "peaks record for another opcode");
    append_record(rebuilt, *peaks);
  } else if (const auto* health = std::get_if<HealthRecord>(&p.payload)) {
    FUZZ_CHECK(p.opcode == kOpcodeHealth, "health record for another opcode");
    append_record(rebuilt, *health);
  } else {
    FUZZ_CHECK(p.opcode == kOpcodeSdl, "sdl record for another opcode");
    append_record(rebuilt, std::get<SdlRecord>(p.payload));
  }
  // The trailer's two bytes, low byte first, close the datagram; the size check catches any byte
  // the parser skipped or added before memcmp compares the rest.
  rebuilt.push_back(uint8_t(p.trailer));
  rebuilt.push_back(uint8_t(p.trailer >> 8));
  FUZZ_CHECK(rebuilt.size() == datagram.size() && std::memcmp(rebuilt.data(), datagram.data(), rebuilt.size()) == 0,
             "the decoded packet does not rebuild the datagram");
}

}  // namespace

TAMSIO_FUZZ_TARGET(sensor_packet, sensor_packet)
