/*
 * Formats one counter line and logs it under a target, with helpers that turn a count into a
 * percentage or fraction of a total.
 */
#include "common/counter_report.hpp"

#include <iterator>

#include <fmt/format.h>

#include "common/log.hpp"

namespace tamsio::log {

void report_counter(std::string_view target, const CounterLine& line) {
  if (line.count == 0) {
    if (!line.none.empty() && enabled(Level::Info, target)) detail::write(Level::Info, target, line.none);
    return;
  }
  // The level is checked before any formatting, so a disabled warn costs no buffer work; count 3,
  // out_of 40 and percent 7.5 give "label: 3 / 40 [7.500000000%]".
  if (!enabled(Level::Warn, target)) return;
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "{}: {}", line.label, line.count);
  if (line.out_of) fmt::format_to(std::back_inserter(text), " / {}", *line.out_of);
  if (line.percent) fmt::format_to(std::back_inserter(text), " [{:.9f}%]", *line.percent);
  detail::write(Level::Warn, target, std::string_view(text.data(), text.size()));
}

float percent_of(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0.0f;
  return 100.0f * static_cast<float>(part) / static_cast<float>(whole);
}

float share_of(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0.0f;
  return static_cast<float>(part) / static_cast<float>(whole);
}

}  // namespace tamsio::log
