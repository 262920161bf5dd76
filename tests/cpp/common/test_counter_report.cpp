/*
 * Checks report_counter, which turns a CounterLine (label, optional none text, count, optional
 * out_of and percent) into at most one log record, together with the two percent helpers that feed
 * it. Each case logs into a fresh Capture and compares the record's level, target and exact text.
 * The second test prints the percent from percent_of and from share_of times 100 side by side, so
 * the float digits of each order of operations are pinned down.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/counter_report.hpp"
#include "common/log.hpp"

using tamsio::log::Capture;
using tamsio::log::CounterLine;
using tamsio::log::Level;

namespace {

constexpr const char* kTarget = "common::counter_report_test";

TEST(CounterReport, OneLineAtTheLevelItsCountCalls) {
  struct Case {
    CounterLine line;
    std::optional<Level> level;  // nothing logged when empty
    const char* text;
  };
  // A count of 0 logs at info only when a none text is given, and logs nothing otherwise. Any
  // other count logs at warn as "label: count", adding " / out_of" when out_of is set and the
  // percent in brackets with nine decimals when a percent is given.
  const Case cases[] = {
      // Nothing counted: the "none" text at info, or silence without one.
      {{.label = "Dropped frames", .none = "No dropped frames", .count = 0, .percent = 0.0f}, Level::Info,
       "No dropped frames"},
      {{.label = "Foreign datagrams dropped", .count = 0}, std::nullopt, ""},
      // Some counted, in each of the three shapes.
      {{.label = "Foreign datagrams dropped", .count = 3}, Level::Warn, "Foreign datagrams dropped: 3"},
      {{.label = "Dropped frames", .none = "No dropped frames", .count = 2, .percent = 50.0f}, Level::Warn,
       "Dropped frames: 2 [50.000000000%]"},
      {{.label = "DSP dropped (UDP)", .none = "No DSP UDP drops", .count = 10, .out_of = 1000, .percent = 1.0f},
       Level::Warn, "DSP dropped (UDP): 10 / 1000 [1.000000000%]"},
      // All of it lost, and a count past 32 bits.
      {{.label = "Dropped ramps detected", .count = 4, .out_of = 4, .percent = 100.0f}, Level::Warn,
       "Dropped ramps detected: 4 / 4 [100.000000000%]"},
      {{.label = "Late ramps", .none = "No late ramps", .count = 1ull << 40}, Level::Warn,
       "Late ramps: 1099511627776"},
      // The label is kept as given, leading spaces included.
      {{.label = "  Dropped blocks (from upstream)", .none = "  No dropped blocks from upstream", .count = 0},
       Level::Info, "  No dropped blocks from upstream"},
  };
  for (const Case& c : cases) {
    // A new Capture per case means the records hold only what this case's single report_counter
    // call logged.
    Capture capture;
    tamsio::log::report_counter(kTarget, c.line);
    const std::vector<tamsio::log::Record> records = capture.records();
    // An empty level means the case expects no record at all, so only the emptiness is checked.
    if (!c.level) {
      EXPECT_TRUE(records.empty()) << c.line.label;
      continue;
    }
    // ASSERT ends the case before records[0] is read if the count is not exactly one.
    ASSERT_EQ(records.size(), 1u) << c.line.label;
    EXPECT_EQ(records[0].level, *c.level) << c.text;
    EXPECT_EQ(records[0].target, kTarget);
    EXPECT_EQ(records[0].message, c.text);
  }
}

TEST(CounterReport, PercentDigitsFollowTheOrderOfTheTwoOperations) {
  struct Case {
    uint64_t part;
    uint64_t whole;
    const char* percent_of;       // 100 × part ÷ whole
    const char* share_times_100;  // (part ÷ whole) × 100
  };
  const Case cases[] = {
      {0, 0, "0.000000000", "0.000000000"},  // nothing at all is 0, not NaN
      {0, 7, "0.000000000", "0.000000000"},
      {1, 3, "33.333332062", "33.333335876"},  // the float rounds at another step
      {2, 3, "66.666664124", "66.666671753"},
      {1, 4, "25.000000000", "25.000000000"},
      {7, 7, "100.000000000", "100.000000000"},
      {1, 1000000007, "0.000000100", "0.000000100"},
  };
  for (const Case& c : cases) {
    Capture capture;
    // Both lines go into one capture, so messages(kTarget) returns them in call order, a then b,
    // each with count 1.
    tamsio::log::report_counter(kTarget, {.label = "a", .count = 1, .percent = tamsio::log::percent_of(c.part, c.whole)});
    tamsio::log::report_counter(
        kTarget, {.label = "b", .count = 1, .percent = tamsio::log::share_of(c.part, c.whole) * 100.0f});
    // The expected texts use report_counter's nine-decimal bracket form, so the two columns
    // compare the helpers' float results digit by digit, for example 33.333332062 against
    // 33.333335876 for 1 of 3.
    const std::vector<std::string> expected = {std::string("a: 1 [") + c.percent_of + "%]",
                                               std::string("b: 1 [") + c.share_times_100 + "%]"};
    EXPECT_EQ(capture.messages(kTarget), expected) << c.part << " / " << c.whole;
  }
}

}  // namespace
