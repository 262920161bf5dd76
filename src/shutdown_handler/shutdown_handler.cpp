/*
 * Turns shutdown signals into a cleared ShutdownFlag. Every table event with a nonzero signo is
 * registered; the listener takes pending signals, picks one with first_pending_event, or else
 * awaits the subscription's wake descriptor. On an event it logs the message, releases the
 * registrations, then clears the flag.
 */
#include "shutdown_handler/shutdown_handler.hpp"

#include <exception>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/runtime.hpp"

namespace tamsio::shutdown_handler {

namespace {

// The random start means simultaneous signals are not always reported in table order. With SIGINT
// and SIGTERM pending and start 2, SIGTERM is reported.
size_t random_start() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, kShutdownEvents.size() - 1)(engine);
}

}  // namespace

const ShutdownEventInfo* first_pending_event(SignalSet pending, size_t start) {
  for (size_t i = 0; i < kShutdownEvents.size(); ++i) {
    const ShutdownEventInfo& info = kShutdownEvents[(start + i) % kShutdownEvents.size()];
    // A zero signo is skipped, so UserLogoff is never returned.
    if (info.signo != 0 && (pending & signal_bit(info.signo)) != 0) return &info;
  }
  return nullptr;
}

std::unique_ptr<SignalSubscription> subscribe_to_shutdown_events() {
  auto subscription = std::make_unique<SignalSubscription>();
  for (const ShutdownEventInfo& info : kShutdownEvents) {
    if (info.signo == 0) continue;
    const Result<void> added = subscription->add(info.signo);
    // The first failed add throws. The partly built subscription is destroyed as the exception
    // unwinds.
    if (!added) {
      throw InternalFault("Shutdown listener cannot register: " + added.error().chain());
    }
  }
  return subscription;
}

asio::awaitable<void> listen_for_shutdown(std::shared_ptr<ShutdownFlag> flag,
                                          std::unique_ptr<SignalSubscription> subscription) {
  const ShutdownEventInfo* event = nullptr;
  for (;;) {
    // Pending signals are checked before every wait, so those that arrived before the task first
    // ran are reported at once.
    event = first_pending_event(subscription->take_pending(), random_start());
    if (event != nullptr) break;
    // The subscription's own descriptor, watched during the wait only and
    // never closed here (the subscription closes it).
    const std::error_code watched = co_await rt::wait_readable(subscription->wake_fd());
    TAMSIO_ASSERT(!watched, "Shutdown listener cannot watch its wake-up descriptor: {}", watched.message());
  }

  TLOG_INFO(kShutdownHandlerLogTarget, "{}", event->message);
  // The registrations are given back before the flag turns false.
  subscription->release();
  flag->clear();
  flag.reset();
}

asio::awaitable<void> listen_for_shutdown(std::shared_ptr<ShutdownFlag> flag) {
  co_await listen_for_shutdown(std::move(flag), subscribe_to_shutdown_events());
}

std::shared_ptr<ShutdownFlag> spawn_shutdown_listener(const asio::any_io_executor& executor) {
  auto flag = std::make_shared<ShutdownFlag>();
  std::unique_ptr<SignalSubscription> subscription;
  // A failed registration is logged and the still-true flag returned, so the client runs without a
  // listener.
  try {
    subscription = subscribe_to_shutdown_events();
  } catch (const InternalFault& fault) {
    TLOG_ERROR(kShutdownHandlerLogTarget, "Shutdown listener ended: {}", fault.what());
    return flag;
  }
  // The completion handler logs an InternalFault that ended the task and drops any other
  // exception, such as cancellation.
  asio::co_spawn(executor, listen_for_shutdown(flag, std::move(subscription)), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const InternalFault& fault) {
      TLOG_ERROR(kShutdownHandlerLogTarget, "Shutdown listener ended: {}", fault.what());
    } catch (...) {
      // Cancelled with its runtime: nothing to report.
    }
  });
  return flag;
}

}  // namespace tamsio::shutdown_handler
