// Where a simulated sensor's datagram stream can be cut into steps without
// splitting a reordered datagram from the ones that overtook it: tests that
// pace their sending wait between steps, and a receiver's reorder window
// would give up on a datagram still held back for the next step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nimbar_sim/datagram.hpp"

namespace tamsio::test {

// whole[j] is true when no peaks datagram at j or after carries a lower
// sequence number (unwrapped along the stream) than one before j.
inline std::vector<bool> cuts_between_whole_swaps(const std::vector<nimbar_sim::Datagram>& out) {
  std::vector<int64_t> number(out.size(), INT64_MAX);
  int64_t last = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind != nimbar_sim::DatagramKind::Peaks) continue;
    const uint16_t s = out[i].sequence();
    last = last < 0 ? s : last + static_cast<int16_t>(static_cast<uint16_t>(s - static_cast<uint16_t>(last)));
    number[i] = last;
  }
  std::vector<int64_t> later_min(out.size() + 1, INT64_MAX);
  for (size_t i = out.size(); i-- > 0;) later_min[i] = std::min(later_min[i + 1], number[i]);
  std::vector<bool> whole(out.size() + 1, true);
  int64_t highest = -1;
  for (size_t j = 0; j < out.size(); ++j) {
    whole[j] = highest < later_min[j];
    if (number[j] != INT64_MAX) highest = std::max(highest, number[j]);
  }
  return whole;
}

// The end of a step that starts at `begin` and holds at least `least`
// datagrams (fewer at the stream's end).
inline size_t whole_step_end(const std::vector<bool>& whole, size_t begin, size_t least) {
  size_t end = std::min(whole.size() - 1, begin + least);
  while (!whole[end]) ++end;
  return end;
}

}  // namespace tamsio::test
