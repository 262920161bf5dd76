// A test-side reading of sensor datagrams and of the peak-to-point formulas,
// written apart from the simulator so that a fault in one shows against the
// other: bins, log-parabolic interpolation, range and velocity from the two
// beat frequencies.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "nimbar_receiver/sensor_records.hpp"

namespace sim_test {

struct Decoded {
  uint8_t opcode;
  uint16_t sequence;
  tamsio::nimbar::PeaksRecord peaks;  // the record, or the heartbeat's embedded one
  tamsio::nimbar::HealthRecord health;
};

// Reads a well-formed peaks (160 bytes) or heartbeat (277 bytes) datagram.
inline std::optional<Decoded> decode(std::span<const uint8_t> b) {
  if (b.size() < 13) return std::nullopt;
  Decoded d{};
  d.opcode = b[0];
  d.sequence = static_cast<uint16_t>(b[1] | (b[2] << 8));
  if (d.opcode == 4 && b.size() == 160) {
    std::memcpy(&d.peaks, b.data() + 11, 147);
    return d;
  }
  if (d.opcode == 5 && b.size() == 277) {
    std::memcpy(&d.health, b.data() + 11, 264);
    std::memcpy(&d.peaks, b.data() + 11 + 117, 147);
    return d;
  }
  return std::nullopt;
}

struct Peak {
  float frequency;
  float amplitude;
  bool valid;
};

inline Peak convert(const tamsio::nimbar::PeakEntry& e) {
  if (e.power == 0 || e.nme == 0 || e.bin < 2) return {0, 0, false};
  const float l = std::log(static_cast<float>(e.power_left));
  const float p = std::log(static_cast<float>(e.power));
  const float r = std::log(static_cast<float>(e.power_right));
  const float delta = (l - r) * 0.5f / (l - 2.0f * p + r);
  const float amp = std::exp((l - r) * -0.25f * delta + p);
  if (std::isnan(delta) || std::isnan(amp) || std::abs(delta) >= 0.5f) return {0, 0, false};
  const float h = static_cast<float>(e.bin) + delta;
  if (h < 0.0f || h >= 4096.0f) return {0, 0, false};
  const float f = h < 2048.0f ? 61035.15625f * h : 61035.15625f * h - 250000000.0f;
  return {f, amp, true};
}

struct Point {
  float range;
  float velocity;
  float snr;
  bool valid;
};

inline Point point(const tamsio::nimbar::PeakEntry& up, const tamsio::nimbar::PeakEntry& down, bool iq,
                   float bandwidth = 2e9f) {
  const Peak u = convert(up), d = convert(down);
  if (!u.valid || !d.valid) return {0, 0, 0, false};
  const float a = iq ? u.frequency : std::abs(u.frequency);
  const float b = iq ? d.frequency : std::abs(d.frequency);
  const float diff = iq ? u.frequency - d.frequency : std::abs(u.frequency) + std::abs(d.frequency);
  const float sum = iq ? u.frequency + d.frequency : std::abs(u.frequency) - std::abs(d.frequency);
  const float range = diff * 4911.7993f / (2.0f * bandwidth) * 0.5f;
  const float velocity = sum * 7.75e-7f * 0.5f;
  const float snr = (u.amplitude + d.amplitude) / (up.nme / 768.0f + down.nme / 768.0f);
  return {range, velocity, snr, a > b};
}

}  // namespace sim_test
