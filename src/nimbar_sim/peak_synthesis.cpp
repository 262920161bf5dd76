#include "nimbar_sim/peak_synthesis.hpp"

#include <algorithm>
#include <cmath>

namespace tamsio::nimbar_sim {
namespace {

// Curvature of the line's log-power parabola, ln p(k) = c − a (k − δ)². About
// 1/2.25 keeps the offset least sensitive to the powers' integer rounding.
constexpr double kCurvature = 0.5;
constexpr double kMaxPower = 4.0e9;
// Keep clear of the ±125 MHz fold, where float rounding of h could flip the sign.
constexpr double kFoldMargin = 0.01;

uint32_t to_power(double p) {
  return static_cast<uint32_t>(std::clamp(std::llround(p), 1LL, static_cast<long long>(kMaxPower)));
}

// The host's log-parabolic offset, in 32-bit floats.
float interpolated_offset(const nimbar::PeakEntry& e) {
  const float l = std::log(static_cast<float>(e.power_left));
  const float p = std::log(static_cast<float>(e.power));
  const float r = std::log(static_cast<float>(e.power_right));
  return (l - r) * 0.5f / (l - 2.0f * p + r);
}

nimbar::PeakEntry sample_line(int bin, double delta, double height, uint16_t nme) {
  auto at = [&](int k) { return height * std::exp(-kCurvature * (k - delta) * (k - delta)); };
  nimbar::PeakEntry e{};
  e.nme = nme;
  e.bin = static_cast<uint16_t>(bin);
  e.power_left = to_power(at(-1));
  e.power = to_power(at(0));
  e.power_right = to_power(at(1));
  return e;
}

}  // namespace

std::optional<BeatFrequencies> beat_frequencies(double range_m, double radial_velocity_mps, bool iq,
                                                float bandwidth_hz) {
  const double diff = range_m * 4.0 * static_cast<double>(bandwidth_hz) / 4911.7993;
  const double sum = radial_velocity_mps * 2.0 / 7.75e-7;
  if (iq) return BeatFrequencies{(sum + diff) / 2, (sum - diff) / 2};
  if (std::abs(sum) > diff) return std::nullopt;
  return BeatFrequencies{(diff + sum) / 2, (diff - sum) / 2};
}

std::optional<double> frequency_to_bin(double frequency_hz) {
  if (!std::isfinite(frequency_hz)) return std::nullopt;
  const double half = kBins / 2;
  if (frequency_hz >= 0) {
    const double h = frequency_hz / kBinHz;
    if (h < 1.5 || h >= half - kFoldMargin) return std::nullopt;
    return h;
  }
  const double h = kBins + frequency_hz / kBinHz;
  if (h < half + kFoldMargin || h >= kBins - 0.5) return std::nullopt;
  return h;
}

nimbar::PeakEntry make_peak(double h, double snr, const PeakSettings& settings) {
  // Kit SNR = line height / (nme / 768); lower nme where the height would not fit.
  double nme = settings.nme;
  double height = snr * nme / 768.0;
  if (height > kMaxPower / 1.01) {
    nme = std::max(1.0, std::floor(kMaxPower / 1.01 * 768.0 / snr));
    height = snr * nme / 768.0;
  }
  const int bin = static_cast<int>(std::floor(h + 0.5));
  const double delta = h - bin;
  const auto n = static_cast<uint16_t>(nme);
  nimbar::PeakEntry e = sample_line(bin, delta, height, n);
  // The host accepts offsets strictly inside ±0.5. Right at the edge neither
  // neighbouring bin can carry the line exactly, and the powers' rounding can
  // push the read-back offset over; the line then moves a little inwards
  // (at most 0.01 bin, 610 Hz) until it reads back.
  if (std::abs(delta) > 0.45) {
    for (double limit : {0.4995, 0.499, 0.495, 0.49}) {
      if (std::abs(interpolated_offset(e)) < 0.5f) break;
      e = sample_line(bin, std::clamp(delta, -limit, limit), height, n);
    }
  }
  return e;
}

nimbar::PeakEntry no_peak(const PeakSettings& settings) {
  nimbar::PeakEntry e{};
  e.nme = settings.nme;
  return e;
}

std::optional<PeakPair> synthesize_pair(double range_m, double radial_velocity_mps, double snr, bool iq,
                                        float bandwidth_hz, const PeakSettings& settings) {
  if (!(range_m > 0) || !(snr > 0)) return std::nullopt;
  const auto f = beat_frequencies(range_m, radial_velocity_mps, iq, bandwidth_hz);
  if (!f) return std::nullopt;
  const auto hu = frequency_to_bin(f->up_hz);
  const auto hd = frequency_to_bin(f->down_hz);
  if (!hu || !hd) return std::nullopt;
  return PeakPair{make_peak(*hu, snr, settings), make_peak(*hd, snr, settings)};
}

}  // namespace tamsio::nimbar_sim
