// Turns a scene return (range, radial velocity, SNR) into the two spectral
// peaks an up-ramp and a down-ramp would show on one receive channel.
//
// The beat frequencies invert the host's point generation:
//   IQ channel:        range ∝ (fu − fd),    velocity ∝ (fu + fd)
//   real-only channel: range ∝ (|fu| + |fd|), velocity ∝ (|fu| − |fd|)
// with range = Δf · 4911.7993 / (2 · bandwidth) · 0.5 and velocity = Σf ·
// 7.75e-7 · 0.5. Each frequency becomes an interpolated bin h (61035.15625 Hz
// per bin, the upper half of the 4096 bins negative), split into the peak bin
// and a fractional offset δ that is carried by the three powers: they sample
// a Gaussian line, whose logarithm is a parabola, so the host's log-parabolic
// interpolation gives back δ and the line's height.
#pragma once

#include <cstdint>
#include <optional>

#include "nimbar_receiver/sensor_records.hpp"

namespace tamsio::nimbar_sim {

inline constexpr double kBinHz = 61035.15625;
inline constexpr double kSampleRateHz = 250e6;
inline constexpr int kBins = 4096;

struct PeakSettings {
  uint16_t nme = 25600;  // noise mean estimate written on every peak (noise level nme / 768)
};

struct BeatFrequencies {
  double up_hz;
  double down_hz;
};

// The beat frequencies of a return; on a real-only channel both are >= 0.
// Nothing when the return cannot be told apart on that channel (a real-only
// channel needs |velocity term| <= range term).
std::optional<BeatFrequencies> beat_frequencies(double range_m, double radial_velocity_mps, bool iq,
                                                float bandwidth_hz);

// The interpolated bin of a frequency; nothing when it lies where the host
// cannot read it back (below bin 1.5, at the ±125 MHz fold, or above the last bin).
std::optional<double> frequency_to_bin(double frequency_hz);

// A peak at interpolated bin h whose height over the noise level is `snr`.
// The noise estimate is `settings.nme`, lowered only where the height would
// not fit the 32-bit powers.
nimbar::PeakEntry make_peak(double h, double snr, const PeakSettings& settings);

// A channel without a return: zero powers, bin 0, the noise estimate kept.
nimbar::PeakEntry no_peak(const PeakSettings& settings);

struct PeakPair {
  nimbar::PeakEntry up;
  nimbar::PeakEntry down;
};

// Both peaks of a return, or nothing when it is not representable (then the
// caller writes no_peak on both ramps).
std::optional<PeakPair> synthesize_pair(double range_m, double radial_velocity_mps, double snr, bool iq,
                                        float bandwidth_hz, const PeakSettings& settings);

}  // namespace tamsio::nimbar_sim
