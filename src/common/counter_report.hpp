// The lines of a shutdown report that tell one counter: what went missing,
// repeated or was refused while a part ran. Each part logs its counters under
// its own target, all in the same shape: a warning with the count when there
// is something to tell, an info line saying so when there is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsio::log {

// One counter of a report. Above zero it is logged at warn as
// "<label>: <count>", followed by " / <out_of>" and " [<percent>%]" (nine
// decimals) when those are given; at zero `none` is logged at info, or nothing
// when `none` is empty.
struct CounterLine {
  std::string_view label = {};
  std::string_view none = {};
  uint64_t count = 0;
  std::optional<uint64_t> out_of = {};
  std::optional<float> percent = {};
};

// Logs `line` under `target`; formats nothing when that level is off there.
void report_counter(std::string_view target, const CounterLine& line);

// 100 × part ÷ whole, multiplied first, in single precision; 0 when whole is 0.
float percent_of(uint64_t part, uint64_t whole);

// part ÷ whole in single precision; 0 when whole is 0. Its share × 100 can
// differ from percent_of in the last digits, since the float rounds at
// another step.
float share_of(uint64_t part, uint64_t whole);

}  // namespace tamsio::log
