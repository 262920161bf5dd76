// The tests' one bounded wait: polls a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace tamsio::test {

// Polls `condition` every millisecond until it holds or `timeout` has passed;
// gives its last value.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tamsio::test
