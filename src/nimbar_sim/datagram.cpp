/*
 * Builds the simulator's sensor datagrams in the layout parse_packet reads. Each encoder sets the
 * kind, time slot and size, then copies the record in right after the header.
 */
#include "nimbar_sim/datagram.hpp"

#include <cstring>

namespace tamsio::nimbar_sim {
namespace {

Datagram encode(DatagramKind kind, uint8_t opcode, uint16_t sequence, const void* record, size_t record_size,
                uint64_t slot) {
  Datagram d;
  d.kind = kind;
  d.slot = slot;
  d.size = static_cast<uint16_t>(kHeaderSize + record_size + kTrailerSize);
  d.bytes[0] = opcode;
  // The low byte goes first, as Datagram::sequence and the receiver read it; header bytes 3 to 10
  // and the trailer stay zero from the fresh array.
  d.bytes[1] = static_cast<uint8_t>(sequence & 0xFF);
  d.bytes[2] = static_cast<uint8_t>(sequence >> 8);
  std::memcpy(d.bytes.data() + kHeaderSize, record, record_size);
  return d;
}

}  // namespace

Datagram encode_peaks(uint16_t sequence, const nimbar::PeaksRecord& record, uint64_t slot) {
  return encode(DatagramKind::Peaks, kPeaksOpcode, sequence, &record, sizeof record, slot);
}

Datagram encode_heartbeat(uint16_t sequence, const nimbar::HealthRecord& record, uint64_t slot) {
  return encode(DatagramKind::Heartbeat, kHeartbeatOpcode, sequence, &record, sizeof record, slot);
}

}  // namespace tamsio::nimbar_sim
