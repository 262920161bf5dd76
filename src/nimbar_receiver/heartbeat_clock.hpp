// When the sensor's next heartbeat is due. Heartbeats come once a frame, at the
// sensor's frame rate, and a heartbeat is what ends a frame: within
// kNearHeartbeat of when the next one is due, the receive loop pauses only
// kNearHeartbeatPause between drains, so that a frame is readable soon after
// its end while the rest of the frame costs no more wake-ups.
#pragma once

#include <chrono>
#include <optional>

namespace tamsio::nimbar {

inline constexpr auto kNearHeartbeat = std::chrono::microseconds(2000);
inline constexpr auto kNearHeartbeatPause = std::chrono::microseconds(500);
// Intervals outside this range are no frame period (a sensor restart can
// shorten one): they are not used.
inline constexpr auto kShortestFramePeriod = std::chrono::milliseconds(5);
inline constexpr auto kLongestFramePeriod = std::chrono::milliseconds(2000);

// The next heartbeat is expected one interval (that of the last two) after
// the last one.
class HeartbeatClock {
 public:
  void arrived(std::chrono::steady_clock::time_point at) {
    if (last_ && at > *last_) period_ = at - *last_;
    last_ = at;
  }

  // True within kNearHeartbeat either side of when the next heartbeat is due.
  bool near_due(std::chrono::steady_clock::time_point now) const {
    if (!last_ || period_ < kShortestFramePeriod || period_ > kLongestFramePeriod) return false;
    const auto due = *last_ + period_;
    return now + kNearHeartbeat >= due && now <= due + kNearHeartbeat;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::chrono::steady_clock::duration period_{0};
};

}  // namespace tamsio::nimbar
