// Shared by the signal tests: a harmless counting handler installed for the
// test's signals before anything else, so that a signal the kit fails to catch
// is counted instead of ending the test binary, and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <thread>
#include <vector>

#include "support/wait_until.hpp"

namespace tamsio::shutdown_handler::testing {

inline std::atomic<int> g_caught[65];

extern "C" inline void count_signal(int signo) { g_caught[signo].fetch_add(1); }

inline constexpr int kCountingFlags = SA_RESTART;

// The disposition the process has for `signo` now.
inline struct sigaction installed(int signo) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current;
}

inline bool counting_handler_installed(int signo) {
  const struct sigaction current = installed(signo);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == count_signal;
}

// Installs count_signal for `signals` and zeroes their counts; puts the
// original dispositions back when it goes.
class CountingHandlers {
 public:
  explicit CountingHandlers(std::initializer_list<int> signals) : signals_(signals) {
    saved_.resize(signals_.size());
    for (size_t i = 0; i < signals_.size(); ++i) {
      g_caught[signals_[i]].store(0);
      struct sigaction counting {};
      counting.sa_handler = count_signal;
      sigemptyset(&counting.sa_mask);
      counting.sa_flags = kCountingFlags;
      ::sigaction(signals_[i], &counting, &saved_[i]);
    }
  }
  ~CountingHandlers() {
    for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
  }
  CountingHandlers(const CountingHandlers&) = delete;
  CountingHandlers& operator=(const CountingHandlers&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> saved_;
};

using tamsio::test::wait_until;

}  // namespace tamsio::shutdown_handler::testing
