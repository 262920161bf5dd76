// The sensor's datagrams as they leave it: opcode, 16-bit sequence number
// (counted per kind), four header bytes and a 32-bit header word (zero here),
// the record, a 16-bit trailer (zero here). Little-endian, packed. A datagram
// is a fixed-size value so that a stream of them needs no allocation per
// datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nimbar_receiver/sensor_records.hpp"

namespace tamsio::nimbar_sim {

inline constexpr uint8_t kPeaksOpcode = 4;
inline constexpr uint8_t kHeartbeatOpcode = 5;
inline constexpr size_t kHeaderSize = 11;
inline constexpr size_t kTrailerSize = 2;
inline constexpr size_t kPeaksDatagramSize = kHeaderSize + sizeof(nimbar::PeaksRecord) + kTrailerSize;
inline constexpr size_t kHeartbeatDatagramSize = kHeaderSize + sizeof(nimbar::HealthRecord) + kTrailerSize;
inline constexpr size_t kMaxDatagramSize = kHeartbeatDatagramSize;
static_assert(kPeaksDatagramSize == 160 && kHeartbeatDatagramSize == 277);

enum class DatagramKind : uint8_t { Peaks, Heartbeat };

struct Datagram {
  DatagramKind kind = DatagramKind::Peaks;
  uint16_t size = 0;   // bytes in use; below the full size once truncated
  uint64_t slot = 0;   // sensor time slot (one per 16,384 ns) since the stream began
  std::array<uint8_t, kMaxDatagramSize> bytes{};

  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
  uint16_t sequence() const { return static_cast<uint16_t>(bytes[1] | (bytes[2] << 8)); }
};

Datagram encode_peaks(uint16_t sequence, const nimbar::PeaksRecord& record, uint64_t slot);
Datagram encode_heartbeat(uint16_t sequence, const nimbar::HealthRecord& record, uint64_t slot);

}  // namespace tamsio::nimbar_sim
