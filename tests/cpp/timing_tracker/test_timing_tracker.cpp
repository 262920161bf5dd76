/*
 * Checks Histogram binning, its below and above counters, its summary values and its constructor
 * faults, then how TimingTracker turns arrivals into latency and interval samples. A Histogram's
 * bins run from min in steps of bin_size, with their number rounded up, so the last bin may reach
 * past max. TimingTracker records the second time minus the reference as latency, and the gap
 * between successive monotonic times as the interval, both in whole microseconds.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/internal_fault.hpp"
#include "timing_tracker/histogram.hpp"
#include "timing_tracker/timing_tracker.hpp"

using tamsio::timing::Histogram;
using tamsio::timing::TimingTracker;

TEST(Histogram, BinsAndOutOfRangeValues) {
  struct Case {
    uint64_t min, max, bin_size;
    uint64_t bins;
    uint64_t value;
    int64_t bin;  // -1 below, -2 above
  };
  // Traced: {0, 10, 3} has ceil(10 / 3) = 4 bins, and the last covers 9 to 11. So 11 lands in bin
  // 3 although it is above max, and only 12 counts as above.
  const Case cases[] = {
      {0, 200, 5, 40, 0, 0},          {0, 200, 5, 40, 199, 39},     {0, 200, 5, 40, 200, -2},
      {50000, 200000, 10000, 15, 49999, -1}, {50000, 200000, 10000, 15, 50000, 0},
      {50000, 200000, 10000, 15, 199999, 14}, {0, 10, 3, 4, 9, 3},  {0, 10, 3, 4, 11, 3},
      {0, 10, 3, 4, 12, -2},
  };
  for (const auto& c : cases) {
    Histogram h(c.min, c.max, c.bin_size);
    ASSERT_EQ(h.bin_count(), c.bins);
    h.record(c.value);
    EXPECT_EQ(h.count(), 1u);
    EXPECT_EQ(h.below(), c.bin == -1 ? 1u : 0u) << c.value;
    EXPECT_EQ(h.above(), c.bin == -2 ? 1u : 0u) << c.value;
    for (uint64_t k = 0; k < h.bin_count(); ++k) {
      EXPECT_EQ(h.bin(k), static_cast<int64_t>(k) == c.bin ? 1u : 0u) << c.value << " bin " << k;
    }
  }
}

TEST(Histogram, SummaryValues) {
  Histogram h(10, 20, 5);
  // With nothing recorded, smallest and largest hold their starting extremes.
  EXPECT_EQ(h.smallest(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(h.largest(), 0u);
  // The out-of-range values 3 and 40 still enter count, smallest, largest and sum (12 + 3 + 40 +
  // 15 = 70). Only 12 and 15 reach bins 0 and 1.
  for (uint64_t v : {12, 3, 40, 15}) h.record(v);
  EXPECT_EQ(h.count(), 4u);
  EXPECT_EQ(h.smallest(), 3u);
  EXPECT_EQ(h.largest(), 40u);
  EXPECT_EQ(h.sum(), 70u);
  EXPECT_EQ(h.bin(0), 1u);
  EXPECT_EQ(h.bin(1), 1u);
}

TEST(Histogram, BadParametersAreInternalFaults) {
  try {
    Histogram h(0, 10, 0);
    FAIL();
  } catch (const tamsio::InternalFault& e) {
    EXPECT_STREQ(e.what(), "Bin size must be positive");
  }
  try {
    Histogram h(10, 10, 1);
    FAIL();
  } catch (const tamsio::InternalFault& e) {
    EXPECT_STREQ(e.what(), "Max must be greater than min");
  }
}

TEST(TimingTracker, FirstArrivalRecordsNoIntervalAndLatencyNeedsALaterArrival) {
  using namespace std::chrono;
  TimingTracker t("test", {0, 1000, 10}, {0, 100000, 10}, true);
  const auto ref = system_clock::time_point(seconds(1000));
  const auto mono = steady_clock::now() + milliseconds(1);

  // Latency truncates, so 25 µs 999 ns counts as 25. A first arrival has no earlier monotonic
  // time, so it gives no interval.
  t.record_arrival(ref, ref + microseconds(25) + nanoseconds(999), mono);
  EXPECT_EQ(t.latency().count(), 1u);
  EXPECT_EQ(t.latency().sum(), 25u);
  EXPECT_EQ(t.interval().count(), 0u);

  t.record_arrival(ref, ref - microseconds(1), mono + microseconds(700));
  EXPECT_EQ(t.latency().count(), 1u);  // earlier than the reference: no latency
  ASSERT_EQ(t.interval().count(), 1u);
  EXPECT_EQ(t.interval().sum(), 700u);

  // An arrival whose monotonic time runs backwards gives an interval of 0.
  t.record_arrival(ref, ref, mono);
  EXPECT_EQ(t.interval().count(), 2u);
  EXPECT_EQ(t.interval().smallest(), 0u);
}
