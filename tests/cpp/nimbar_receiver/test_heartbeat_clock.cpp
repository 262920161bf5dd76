#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "nimbar_receiver/heartbeat_clock.hpp"

using namespace std::chrono_literals;
using tamsio::nimbar::HeartbeatClock;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  std::vector<Clock::duration> heartbeats;  // arrivals, from a common origin
  Clock::duration now;
  bool near;
};

}  // namespace

// The next heartbeat is expected one interval after the last; only the two
// milliseconds either side of it count as near, and only once an interval
// that can be a frame period was seen.
TEST(HeartbeatClock, NearOnlyAroundTheNextDueHeartbeat) {
  const std::vector<Case> cases = {
      {"no heartbeat yet", {}, 100ms, false},
      {"one heartbeat gives no period", {0ms}, 100ms, false},
      {"due at 200 ms: just inside before", {0ms, 100ms}, 198ms, true},
      {"due at 200 ms: just outside before", {0ms, 100ms}, 197900us, false},
      {"due at 200 ms: at the due time", {0ms, 100ms}, 200ms, true},
      {"due at 200 ms: late, still inside", {0ms, 100ms}, 202ms, true},
      {"due at 200 ms: late, outside", {0ms, 100ms}, 202100us, false},
      {"right after a heartbeat", {0ms, 100ms}, 101ms, false},
      {"the last interval counts (8x rate)", {0ms, 100ms, 112500us}, 124500us, true},
      {"an interval too short for a frame", {0ms, 3ms}, 6ms, false},
      {"an interval too long for a frame", {0s, 3s}, 6s, false},
      {"a heartbeat earlier than the last is not an interval", {100ms, 50ms}, 50ms, false},
  };
  for (const Case& c : cases) {
    const Clock::time_point origin{};
    HeartbeatClock clock;
    for (const auto at : c.heartbeats) clock.arrived(origin + at);
    EXPECT_EQ(clock.near_due(origin + c.now), c.near) << c.name;
  }
}
