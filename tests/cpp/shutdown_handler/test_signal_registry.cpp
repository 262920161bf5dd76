/*
 * Tests SignalSubscription and its registry with raised signals. Each subscription adds signals,
 * is woken through wake_fd and drains its bits with take_pending, while subscription_count reports
 * how many subscriptions hold a signal. The registry puts its own handler in place on the first
 * hold and restores the earlier disposition when the last hold goes. The tests check this against
 * counting handlers and hand-built sigaction values. Further cases cover refused signals, a
 * handler installed over the registry's, and a hundred subscriptions on one signal.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include <poll.h>

#include "shutdown_handler/signal_registry.hpp"
#include "shutdown_handler/signal_test_support.hpp"

namespace tamsio::shutdown_handler {
namespace {

using testing::count_signal;
using testing::counting_handler_installed;
using testing::CountingHandlers;
using testing::g_caught;
using testing::installed;

// A zero-timeout poll reports whether a wake is waiting without blocking the test.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Handlers that do nothing; only their addresses are compared.
extern "C" void other_handler(int) {}
extern "C" void info_handler(int, siginfo_t*, void*) {}

// Compares the flags, the handler field that SA_SIGINFO selects, and whether each signal from 1 to
// 64 is in the mask, since sigset_t has no equality of its own.
bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
  if (a.sa_flags != b.sa_flags) return false;
  if ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) {
    return false;
  }
  for (int s = 1; s < 65; ++s) {
    if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
  }
  return true;
}

TEST(SignalRegistry, DeliversToEverySubscriptionHoldingTheSignal) {
  CountingHandlers previous{SIGUSR1, SIGUSR2};
  SignalSubscription both;
  SignalSubscription first_only;
  ASSERT_TRUE(both.add(SIGUSR1));
  ASSERT_TRUE(both.add(SIGUSR2));
  ASSERT_TRUE(first_only.add(SIGUSR1));
  ASSERT_TRUE(first_only.add(SIGUSR1));  // a second hold is harmless and counted once
  EXPECT_EQ(subscription_count(SIGUSR1), 2);
  EXPECT_EQ(subscription_count(SIGUSR2), 1);
  // No signal yet, so the wake descriptor has nothing to read.
  EXPECT_FALSE(readable(both.wake_fd()));

  // raise delivers an unblocked signal before it returns, so the checks below need no wait.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_TRUE(readable(both.wake_fd()));
  EXPECT_TRUE(readable(first_only.wake_fd()));
  EXPECT_EQ(both.take_pending(), signal_bit(SIGUSR1) | signal_bit(SIGUSR2));
  EXPECT_EQ(first_only.take_pending(), signal_bit(SIGUSR1));
  // take_pending also drains the wake, and a second take finds nothing.
  EXPECT_FALSE(readable(both.wake_fd()));
  EXPECT_EQ(both.take_pending(), 0u);
  // The registry's handler replaced the counting one and did not pass these signals on.
  EXPECT_EQ(g_caught[SIGUSR1].load() + g_caught[SIGUSR2].load(), 0);

  // Once `both` lets go, SIGUSR2 is back with the previous handler and SIGUSR1
  // still reaches the remaining subscription only.
  both.release();
  EXPECT_EQ(both.held(), 0u);
  ASSERT_TRUE(counting_handler_installed(SIGUSR2));
  // first_only still holds SIGUSR1, so the registry's handler stays for it.
  EXPECT_FALSE(counting_handler_installed(SIGUSR1));
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(both.take_pending(), 0u);
  EXPECT_EQ(first_only.take_pending(), signal_bit(SIGUSR1));
  EXPECT_EQ(g_caught[SIGUSR1].load(), 0);
  // SIGUSR2 now reaches the restored counting handler exactly once.
  EXPECT_EQ(g_caught[SIGUSR2].load(), 1);

  first_only.release();
  ASSERT_TRUE(counting_handler_installed(SIGUSR1));
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(g_caught[SIGUSR1].load(), 1);
  EXPECT_EQ(subscription_count(SIGUSR1), 0);
}

TEST(SignalRegistry, PutsBackExactlyTheDispositionThatWasThereBefore) {
  CountingHandlers guard{SIGUSR1};
  struct sigaction with_info {};
  with_info.sa_sigaction = info_handler;
  sigemptyset(&with_info.sa_mask);
  sigaddset(&with_info.sa_mask, SIGTERM);
  sigaddset(&with_info.sa_mask, SIGRTMIN);
  with_info.sa_flags = SA_SIGINFO | SA_NODEFER;
  struct sigaction plain {};
  plain.sa_handler = other_handler;
  sigemptyset(&plain.sa_mask);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;

  const struct {
    const char* name;
    struct sigaction action;
  } cases[] = {{"handler with siginfo, mask and flags", with_info},
               {"plain handler", plain},
               {"ignored", ignored},
               {"default", default_action}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own disposition first and reads it back, so the comparison is against
    // what the process reports.
    ASSERT_EQ(::sigaction(SIGUSR1, &c.action, nullptr), 0);
    const struct sigaction before = installed(SIGUSR1);
    {
      SignalSubscription a;
      SignalSubscription b;
      ASSERT_TRUE(a.add(SIGUSR1));
      ASSERT_TRUE(b.add(SIGUSR1));
      a.release();
      // Releasing one of two holds keeps the registry's handler installed.
      EXPECT_FALSE(same_disposition(installed(SIGUSR1), before));  // b still holds it
    }
    // After the last hold goes, the same handler, flags and mask are back.
    EXPECT_TRUE(same_disposition(installed(SIGUSR1), before));
    EXPECT_EQ(subscription_count(SIGUSR1), 0);
  }
}

// Somebody installing a handler over the kit's while it is subscribed: the
// kit does not clobber it when it lets go, and a later subscription takes the
// signal back and then restores that newer handler.
TEST(SignalRegistry, RespectsAHandlerInstalledOverItsOwn) {
  CountingHandlers previous{SIGUSR1};
  struct sigaction newer {};
  newer.sa_handler = other_handler;
  sigemptyset(&newer.sa_mask);
  {
    SignalSubscription subscription;
    ASSERT_TRUE(subscription.add(SIGUSR1));
    // Replaces the registry's handler while the subscription still holds the signal.
    ASSERT_EQ(::sigaction(SIGUSR1, &newer, nullptr), 0);
  }
  // Letting go left the newer handler in place rather than restoring the counting one.
  EXPECT_EQ(installed(SIGUSR1).sa_handler, other_handler);

  {
    SignalSubscription early;
    SignalSubscription late;
    ASSERT_TRUE(early.add(SIGUSR1));
    struct sigaction counting {};
    counting.sa_handler = count_signal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &counting, nullptr), 0);
    // The process now has count_signal, so this add takes the signal back, and the raise reaches
    // both early and late.
    ASSERT_TRUE(late.add(SIGUSR1));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(early.take_pending(), signal_bit(SIGUSR1));
    EXPECT_EQ(late.take_pending(), signal_bit(SIGUSR1));
    EXPECT_EQ(g_caught[SIGUSR1].load(), 0);
  }
  // When both let go, count_signal is restored, the handler installed while early held the signal,
  // not the older other_handler.
  EXPECT_TRUE(counting_handler_installed(SIGUSR1));
}

// SIGKILL and SIGSTOP reach sigaction and fail with EINVAL, numbered as on Linux; 0, 64 and -1 are
// refused as out of range.
TEST(SignalRegistry, RefusesSignalsThatCannotBeCaught) {
  const struct {
    int signo;
    const char* message;
  } cases[] = {{SIGKILL, "Cannot catch signal 9: Invalid argument"},
               {SIGSTOP, "Cannot catch signal 19: Invalid argument"},
               {0, "Cannot catch signal 0: out of range"},
               {64, "Cannot catch signal 64: out of range"},
               {-1, "Cannot catch signal -1: out of range"}};
  SignalSubscription subscription;
  for (const auto& c : cases) {
    const Result<void> added = subscription.add(c.signo);
    ASSERT_FALSE(added) << c.signo;
    EXPECT_EQ(added.error().message(), c.message);
    // A refused add leaves no hold and no registration.
    EXPECT_EQ(subscription.held(), 0u);
    EXPECT_EQ(subscription_count(c.signo), 0);
  }
}

TEST(SignalRegistry, ManySubscriptionsAtOnceAllSeeTheSignal) {
  CountingHandlers previous{SIGUSR2};
  std::vector<std::unique_ptr<SignalSubscription>> subscriptions;
  for (int i = 0; i < 100; ++i) {
    subscriptions.push_back(std::make_unique<SignalSubscription>());
    ASSERT_TRUE(subscriptions.back()->add(SIGUSR2));
  }
  // Free a few in the middle and take them again, so slots are reused.
  subscriptions[10].reset();
  subscriptions[50].reset();
  subscriptions[10] = std::make_unique<SignalSubscription>();
  ASSERT_TRUE(subscriptions[10]->add(SIGUSR2));
  // Erases the null left at index 50 so the loop below touches only live subscriptions; 100 − 2 +
  // 1 leaves 99 holds.
  subscriptions.erase(subscriptions.begin() + 50);
  EXPECT_EQ(subscription_count(SIGUSR2), 99);

  ASSERT_EQ(::raise(SIGUSR2), 0);
  for (auto& s : subscriptions) EXPECT_EQ(s->take_pending(), signal_bit(SIGUSR2));
  EXPECT_EQ(g_caught[SIGUSR2].load(), 0);
  subscriptions.clear();
  // Clearing the vector releases the last holds, which puts the counting handler back.
  EXPECT_TRUE(counting_handler_installed(SIGUSR2));
}

}  // namespace
}  // namespace tamsio::shutdown_handler
