// The sensor's payload records, byte for byte as they travel: packed,
// little-endian, no alignment gaps. The host is little-endian (x86_64), so the
// fields read directly; take them by value, never by pointer or reference.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>

namespace tamsio::nimbar {

// The strongest spectral peak of one receive channel on one ramp.
struct __attribute__((packed)) PeakEntry {
  uint16_t nme;          // noise mean estimate; noise level = nme / 768; 0 = no estimate
  uint16_t bin;          // peak bin in the 4096-bin spectrum
  uint32_t power_left;   // power in bin - 1
  uint32_t power;        // power in the peak bin; 0 = no peak
  uint32_t power_right;  // power in bin + 1
};
static_assert(sizeof(PeakEntry) == 16);

inline constexpr size_t kChannels = 8;

// The peaks of one laser ramp, one per receive channel (147 bytes).
struct __attribute__((packed)) PeaksRecord {
  uint64_t timestamp_lo;    // low 64 bits of the 96-bit ramp time, ns since the Unix epoch
  uint32_t timestamp_hi;    // high 32 bits
  uint16_t ramp_count;      // ramp index within the frame, from 0; 65535 never valid
  uint8_t laser_waveform;   // 0 up-ramp, 1 down-ramp, anything else invalid
  int16_t beamsteer;        // horizontal beam steering, 0.002 degree units
  uint8_t switch_setting;   // optical switch position (elevation row)
  uint8_t mirror_dir;       // 0 = reverse velocity-correction table, else forward
  PeakEntry peaks[kChannels];

  unsigned __int128 timestamp_ns() const {
    return (static_cast<unsigned __int128>(timestamp_hi) << 64) | timestamp_lo;
  }
  void set_timestamp_ns(unsigned __int128 t) {
    timestamp_lo = static_cast<uint64_t>(t);
    timestamp_hi = static_cast<uint32_t>(t >> 64);
  }
};
static_assert(sizeof(PeaksRecord) == 147);
static_assert(offsetof(PeaksRecord, ramp_count) == 12);
static_assert(offsetof(PeaksRecord, laser_waveform) == 14);
static_assert(offsetof(PeaksRecord, beamsteer) == 15);
static_assert(offsetof(PeaksRecord, switch_setting) == 17);
static_assert(offsetof(PeaksRecord, mirror_dir) == 18);
static_assert(offsetof(PeaksRecord, peaks) == 19);

// The sensor's once-per-frame status message; the host's frame heartbeat (264 bytes).
struct __attribute__((packed)) HealthRecord {
  uint8_t status_fields[92];  // not interpreted; carried into the sensor status
  uint64_t frame;             // sensor frame counter, +1 per frame
  uint64_t ramps;             // sensor ramp counter (diagnostics)
  uint32_t total_drops_count; // sensor drop counter (diagnostics)
  uint8_t status_byte;        // not interpreted
  uint32_t status_word;       // not interpreted
  PeaksRecord peaks;          // embedded ramp; its mirror_dir is the new frame's direction
};
static_assert(sizeof(HealthRecord) == 264);
static_assert(offsetof(HealthRecord, frame) == 92);
static_assert(offsetof(HealthRecord, status_byte) == 112);
static_assert(offsetof(HealthRecord, peaks) == 117);

// Decoded but neither interpreted nor forwarded (9 bytes).
struct __attribute__((packed)) SdlRecord {
  uint8_t bytes[7];
  uint16_t value;
};
static_assert(sizeof(SdlRecord) == 9);

}  // namespace tamsio::nimbar
