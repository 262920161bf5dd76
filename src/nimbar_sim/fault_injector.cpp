/*
 * Applies simulated network faults to the sensor stream one datagram at a time, drawing from a
 * seeded generator so a run repeats exactly. apply takes datagrams in send order and appends to
 * `out` whatever should be sent. At most one peaks datagram is held back at a time; flush releases
 * it after a drawn count of later peaks, or at a heartbeat unless reorder_across_heartbeats is
 * set. Heartbeats are dropped only by frame position.
 */
#include "nimbar_sim/fault_injector.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar_sim {
namespace {

bool fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }
}  // namespace

Result<void> validate(const FaultConfig& f) {
  const std::pair<const char*, double> all[] = {{"loss", f.loss},       {"duplicate", f.duplicate},
                                                {"reorder", f.reorder}, {"corrupt", f.corrupt},
                                                {"truncate", f.truncate}};
  double sum = 0;
  for (const auto& [name, v] : all) {
    if (!fraction(v)) return Error(fmt::format("{} fraction must be within [0, 1], got {}", name, v));
    sum += v;
  }
  // The fractions are consecutive bands of one uniform draw in apply, so together they must fit in
  // [0, 1); the slack absorbs rounding in the sum.
  if (sum > 1.0 + 1e-12) {
    return Error(fmt::format("fault fractions add up to {}, more than 1", sum));
  }
  if (f.reorder_distance < 1 || f.reorder_distance > 1024) {
    return Error(fmt::format("reorder distance must be within [1, 1024], got {}", f.reorder_distance));
  }
  return {};
}

FaultInjector::FaultInjector(const FaultConfig& faults) : config_(faults), state_(faults.seed) {}

// splitmix64: small, fast and the same on every platform.
uint64_t FaultInjector::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double FaultInjector::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

void FaultInjector::apply(Datagram d, uint64_t frame, std::vector<Datagram>& out) {
  if (d.kind == DatagramKind::Heartbeat) {
    if (!config_.reorder_across_heartbeats) flush(out);
    if (config_.lost_heartbeats.count(frame)) {
      ++counts_.heartbeats_lost;
      TLOG_DEBUG(kFaultInjectorLogTarget, "Heartbeat of frame position {} lost", frame);
      return;
    }
    out.push_back(d);
    return;
  }

  // Always two draws per peaks datagram, so one fault's setting never
  // shifts where the others land.
  const double u = uniform();
  const uint64_t damage = next();

  double edge = config_.loss;
  if (u < edge) {
    ++counts_.peaks_lost;
    return;
  }
  // The bands run in the order loss, corrupt, truncate, duplicate, reorder: with loss 0.1 and
  // corrupt 0.05, u = 0.12 corrupts. The opcode becomes 0 or 7 to 255, none of which parse_packet
  // accepts.
  if (u < (edge += config_.corrupt)) {
    const unsigned v = static_cast<unsigned>(damage % 250);
    d.bytes[0] = static_cast<uint8_t>(v == 0 ? 0 : v + 6);
    ++counts_.corrupted;
  } else if (u < (edge += config_.truncate)) {
    // The new size lies between 1 and the old size minus 1; below 3 bytes, even the sequence
    // number is cut.
    d.size = static_cast<uint16_t>(1 + damage % (d.size - 1));
    ++counts_.truncated;
    if (d.size < 3) ++counts_.truncated_unreadable;
  } else if (u < (edge += config_.duplicate)) {
    out.push_back(d);
    ++counts_.duplicated;
  } else if (u < (edge += config_.reorder) && !holding_) {
    held_ = d;
    holding_ = true;
    hold_for_ = 1 + static_cast<uint32_t>((damage >> 32) % config_.reorder_distance);
    passed_ = 0;
    return;
  }
  out.push_back(d);
  if (holding_) {
    ++passed_;
    if (passed_ == hold_for_) flush(out);
  }
}

void FaultInjector::flush(std::vector<Datagram>& out) {
  if (!holding_) return;
  out.push_back(held_);
  holding_ = false;
  // A datagram released before any other passed it, for example by a heartbeat right after it,
  // kept its place and is not counted as reordered.
  if (passed_ > 0) ++counts_.reordered;
}

}  // namespace tamsio::nimbar_sim
