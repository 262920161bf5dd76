// Arrival timing of one message stream: a latency histogram (arrival against a
// reference time) and an interval histogram (time between arrivals), both in
// microseconds. Shared between the recording task and its owner; every update
// is atomic. A disabled tracker is never asked to record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "timing_tracker/histogram.hpp"

namespace tamsio::timing {

// Minimum, maximum and bin size of a histogram.
struct HistogramRange {
  uint64_t min;
  uint64_t max;
  uint64_t bin_size;
};

class TimingTracker {
 public:
  TimingTracker(std::string name, HistogramRange latency, HistogramRange interval, bool enabled);

  // Records the latency of `arrival` against `reference` (nothing when the
  // arrival is earlier) and the interval since the previous arrival (nothing
  // for the first one).
  void record_arrival(std::chrono::system_clock::time_point reference, std::chrono::system_clock::time_point arrival,
                      std::chrono::steady_clock::time_point arrival_monotonic);

  const std::string& name() const { return name_; }
  bool enabled() const { return enabled_; }
  const Histogram& latency() const { return latency_; }
  const Histogram& interval() const { return interval_; }

 private:
  std::string name_;
  bool enabled_;
  Histogram latency_;
  Histogram interval_;
  std::chrono::steady_clock::time_point created_;
  std::atomic<uint64_t> last_arrival_us_{0};  // since creation; 0 = none yet
};

}  // namespace tamsio::timing
