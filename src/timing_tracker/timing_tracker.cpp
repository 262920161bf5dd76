/*
 * Turns each arrival into microsecond samples for the two histograms. Latency is measured against
 * the wall-clock reference. Intervals come from one atomic last-arrival stamp, measured on the
 * monotonic clock from construction.
 */
#include "timing_tracker/timing_tracker.hpp"

namespace tamsio::timing {

TimingTracker::TimingTracker(std::string name, HistogramRange latency, HistogramRange interval, bool enabled)
    : name_(std::move(name)),
      enabled_(enabled),
      latency_(latency.min, latency.max, latency.bin_size),
      interval_(interval.min, interval.max, interval.bin_size),
      created_(std::chrono::steady_clock::now()) {}

void TimingTracker::record_arrival(std::chrono::system_clock::time_point reference,
                                   std::chrono::system_clock::time_point arrival,
                                   std::chrono::steady_clock::time_point arrival_monotonic) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // An arrival earlier than its reference would give a negative latency, so it is skipped.
  if (arrival >= reference) {
    latency_.record(static_cast<uint64_t>(duration_cast<microseconds>(arrival - reference).count()));
  }
  const auto since_creation = duration_cast<microseconds>(arrival_monotonic - created_).count();
  // An arrival before creation counts as 0.
  const uint64_t t = since_creation > 0 ? static_cast<uint64_t>(since_creation) : 0;
  // Exchanging reads and replaces the stamp in one step, so two concurrent arrivals each see a
  // distinct previous value. Because 0 means "none yet", an arrival stamped 0 also leaves the next
  // call without an interval.
  const uint64_t previous = last_arrival_us_.exchange(t, std::memory_order_relaxed);
  // An arrival stamped earlier than the previous one records an interval of 0.
  if (previous != 0) interval_.record(t > previous ? t - previous : 0);
}

}  // namespace tamsio::timing
