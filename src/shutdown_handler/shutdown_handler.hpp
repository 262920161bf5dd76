// Console shutdown requests (Ctrl+C, Ctrl+Break, the console closing, the user
// logging off, the system shutting down) turned into a flag the sensor client
// polls. Each start of a client launches one listener task with a flag of its
// own; the listener clears that flag at the first request it sees.
//
// On Linux the requests are the signals SIGINT (Ctrl+C), SIGQUIT (Ctrl+Break),
// SIGHUP (console close) and SIGTERM (system shutdown). A user logging off has
// no signal of its own: the session's terminal hangs up, which is SIGHUP, so
// that request is reported as a console close.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "shutdown_handler/signal_registry.hpp"

namespace tamsio::shutdown_handler {

// True while no shutdown request has been observed, false afterwards; it never
// returns to true. Shared by the client and its listener task, read without
// any lock.
class ShutdownFlag {
 public:
  bool load() const noexcept { return value_.load(); }
  // Sets the flag to false, returning the value it had.
  bool clear() noexcept { return value_.exchange(false); }

 private:
  std::atomic<bool> value_{true};
};

enum class ShutdownEvent { CtrlC, CtrlBreak, ConsoleClose, UserLogoff, SystemShutdown };

struct ShutdownEventInfo {
  ShutdownEvent event;
  int signo;  // 0: no signal stands for this event here
  std::string_view message;
};

// The events in the order the listener registers for them, with the message
// it logs for each.
inline constexpr std::array<ShutdownEventInfo, 5> kShutdownEvents{{
    {ShutdownEvent::CtrlC, SIGINT, "\nReceived Ctrl+C"},
    {ShutdownEvent::CtrlBreak, SIGQUIT, "\nReceived Ctrl+Break"},
    {ShutdownEvent::ConsoleClose, SIGHUP, "\nReceived console close"},
    {ShutdownEvent::UserLogoff, 0, "\nReceived user logoff"},
    {ShutdownEvent::SystemShutdown, SIGTERM, "\nReceived system shutdown"},
}};

// The event to report when the signals in `pending` have arrived: the events
// are checked in table order starting at index `start` (taken modulo the table
// size) and wrapping around. Null when none of them is pending.
const ShutdownEventInfo* first_pending_event(SignalSet pending, size_t start);

// Registers for the events in table order on the calling thread, so that a
// signal arriving from the moment this returns is the listener's. A
// registration that fails is an InternalFault; nothing stays registered then.
std::unique_ptr<SignalSubscription> subscribe_to_shutdown_events();

// The listener task, given the registrations made above: waits for the first
// event, logs its message (target `shutdown_handler`, info), gives up every
// registration and then clears `flag`. Cancelled or destroyed before an event,
// it gives up its registrations and leaves the flag as it was.
asio::awaitable<void> listen_for_shutdown(std::shared_ptr<ShutdownFlag> flag,
                                          std::unique_ptr<SignalSubscription> subscription);
// The same, registering when the task first runs (a failed registration ends
// the task with an InternalFault and leaves the flag true).
asio::awaitable<void> listen_for_shutdown(std::shared_ptr<ShutdownFlag> flag);

// Registers on the calling thread and launches the listener on `executor`
// without keeping its handle; returns its flag, set to true. The task ends at
// the first event or when the executor's context shuts down. A failed
// registration is logged at error and leaves the flag true.
std::shared_ptr<ShutdownFlag> spawn_shutdown_listener(const asio::any_io_executor& executor);

}  // namespace tamsio::shutdown_handler
