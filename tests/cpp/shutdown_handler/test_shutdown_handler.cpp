/*
 * Checks the shutdown listener end to end on real signals. Each listener spawned on a Runtime
 * holds a shared flag that starts true and registers for SIGINT, SIGQUIT, SIGHUP and SIGTERM. On
 * the first of them it logs one message, gives up its registrations and then clears the flag. The
 * fixture installs counting handlers before any listener, so once the listeners let go, a repeat
 * signal lands in g_caught rather than ending the binary. The listener runs on another thread, so
 * the tests read registrations through subscription_count and use bounded waits; the last test
 * checks the event lookup on its own.
 */
#include "shutdown_handler/shutdown_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <unistd.h>

#include "common/log.hpp"
#include "shutdown_handler/signal_test_support.hpp"

namespace tamsio::shutdown_handler {
namespace {

using testing::counting_handler_installed;
using testing::CountingHandlers;
using testing::g_caught;
using testing::wait_until;

// The four signals every listener registers for; the helpers below check all of them together.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// An io_context run by one worker thread; stopping it and destroying it is
// how a client's runtime shuts down.
class Runtime {
 public:
  // The work guard keeps run() from returning while no work is queued, so the thread lives until
  // the destructor; members are built in declaration order, so the thread starts only after the
  // context and guard exist.
  Runtime() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  // Drops the guard and stops the context before joining, so run() returns even while a listener
  // is still waiting on signals.
  ~Runtime() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// True when each of the four signals has exactly `listeners` registrations; with two listeners
// alive, registered_by(3) is false.
bool registered_by(int listeners) {
  for (int signo : kSignals) {
    if (subscription_count(signo) != listeners) return false;
  }
  return true;
}

// True once nobody is registered and the fixture's counting handler is back in place for each
// signal.
bool previous_handlers_back() {
  for (int signo : kSignals) {
    if (subscription_count(signo) != 0 || !counting_handler_installed(signo)) return false;
  }
  return true;
}

// kill targets the whole process and raise only the calling test thread; the cases use both to
// show the listener gets either.
void send_to_process(int signo) { ASSERT_EQ(::kill(::getpid(), signo), 0); }
void send_to_this_thread(int signo) { ASSERT_EQ(::raise(signo), 0); }

class ShutdownListener : public ::testing::Test {
 protected:
  // Declared first so that it is undone last, after every runtime is gone.
  CountingHandlers previous_{SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  log::Capture capture_;
};

TEST_F(ShutdownListener, EachSignalClearsTheFlagOnceAndThenReachesThePreviousHandler) {
  const struct {
    int signo;
    void (*send)(int);
    const char* message;
  } cases[] = {{SIGINT, send_to_this_thread, "\nReceived Ctrl+C"},
               {SIGQUIT, send_to_process, "\nReceived Ctrl+Break"},
               {SIGHUP, send_to_process, "\nReceived console close"},
               {SIGTERM, send_to_process, "\nReceived system shutdown"}};
  for (const auto& c : cases) {
    // Skips the message's leading newline so the trace reads "Received Ctrl+C".
    SCOPED_TRACE(c.message + 1);
    capture_.clear();
    // A fresh runtime and listener each round, while the fixture's counting handlers stay for the
    // whole test.
    Runtime runtime;
    const auto flag = spawn_shutdown_listener(runtime.executor());
    EXPECT_TRUE(flag->load());
    // Waits for registration before sending; otherwise the signal could reach the counting handler
    // first.
    ASSERT_TRUE(wait_until([] { return registered_by(1); }));

    c.send(c.signo);
    ASSERT_TRUE(wait_until([&] { return !flag->load(); }));
    // Registrations are given up before the flag is cleared.
    ASSERT_TRUE(previous_handlers_back());
    // Zero shows the first signal was taken by the listener and not passed on to the previous
    // handler.
    EXPECT_EQ(g_caught[c.signo].load(), 0);
    // A count of one means the listener has dropped its copy of the flag, so only the test holds
    // it.
    EXPECT_TRUE(wait_until([&] { return flag.use_count() == 1; }));

    // The second signal finds only the counting handler, is counted once and adds no log message.
    c.send(c.signo);
    EXPECT_TRUE(wait_until([&] { return g_caught[c.signo].load() == 1; }));
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(capture_.messages("shutdown_handler"), std::vector<std::string>{c.message});
    EXPECT_TRUE(capture_.contains(log::Level::Info, "shutdown_handler", c.message));
  }
}

TEST_F(ShutdownListener, EveryListenerSeesTheEventAndClearsItsOwnFlag) {
  // Two starts of one client share a runtime; another client has its own.
  Runtime first_client;
  Runtime second_client;
  const auto first_start = spawn_shutdown_listener(first_client.executor());
  // The same executor twice: two listeners on one worker thread, each with its own flag.
  const auto second_start = spawn_shutdown_listener(first_client.executor());
  const auto other_client = spawn_shutdown_listener(second_client.executor());
  ASSERT_TRUE(wait_until([] { return registered_by(3); }));

  send_to_this_thread(SIGINT);
  EXPECT_TRUE(wait_until([&] { return !first_start->load() && !second_start->load() && !other_client->load(); }));
  EXPECT_TRUE(wait_until(previous_handlers_back));
  // One SIGINT gives three log lines because each listener reports it.
  EXPECT_EQ(capture_.messages("shutdown_handler"), std::vector<std::string>(3, "\nReceived Ctrl+C"));
  EXPECT_EQ(g_caught[SIGINT].load(), 0);
}

TEST_F(ShutdownListener, SeveralPendingSignalsAreReportedAsOneEvent) {
  Runtime runtime;
  const auto flag = spawn_shutdown_listener(runtime.executor());
  ASSERT_TRUE(wait_until([] { return registered_by(1); }));

  // Hold the worker so that both signals are pending when the listener runs.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // Blocks the single worker thread for up to five seconds, until set_value below, so both signals
  // are raised before the listener can run.
  asio::post(runtime.executor(), [released] { released.wait_for(std::chrono::seconds(5)); });
  send_to_this_thread(SIGINT);
  send_to_this_thread(SIGTERM);
  go.set_value();

  ASSERT_TRUE(wait_until([&] { return !flag->load(); }));
  const auto messages = capture_.messages("shutdown_handler");
  ASSERT_EQ(messages.size(), 1u);
  // Which of the two is reported depends on where the listener starts its scan of pending events,
  // so either message passes.
  EXPECT_TRUE(messages[0] == "\nReceived Ctrl+C" || messages[0] == "\nReceived system shutdown") << messages[0];
  EXPECT_TRUE(previous_handlers_back());
  EXPECT_EQ(g_caught[SIGINT].load() + g_caught[SIGTERM].load(), 0);
}

// A listener cancelled before any event gives up its registrations and keeps
// its flag; other listeners keep theirs, and once the last one lets go the
// previous handlers are back.
TEST_F(ShutdownListener, CancelledListenerLetsGoAndKeepsItsFlag) {
  enum class Cancel { RuntimeShutdown, CancellationSignal };
  for (Cancel how : {Cancel::RuntimeShutdown, Cancel::CancellationSignal}) {
    SCOPED_TRACE(how == Cancel::RuntimeShutdown ? "runtime shutdown" : "cancellation signal");
    capture_.clear();
    Runtime bystander_runtime;
    const auto bystander = spawn_shutdown_listener(bystander_runtime.executor());
    ASSERT_TRUE(wait_until([] { return registered_by(1); }));

    std::shared_ptr<ShutdownFlag> cancelled;
    {
      asio::cancellation_signal cancel;  // outlives the runtime that refers to it
      // The optional lets the runtime be destroyed mid-scope in the first case while the same
      // object serves the second.
      std::optional<Runtime> runtime(std::in_place);
      if (how == Cancel::RuntimeShutdown) {
        cancelled = spawn_shutdown_listener(runtime->executor());
      } else {
        cancelled = std::make_shared<ShutdownFlag>();
        // Spawned directly so that a cancellation slot can be bound; the flag is made here for it.
        asio::co_spawn(runtime->executor(), listen_for_shutdown(cancelled),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      }
      ASSERT_TRUE(wait_until([] { return registered_by(2); }));
      if (how == Cancel::RuntimeShutdown) {
        // Destroying the runtime stops and joins its worker; the listener must drop its
        // registrations as a result.
        runtime.reset();
      } else {
        // Posted so that emit runs on the worker thread that also runs the listener, not on the
        // test thread.
        asio::post(runtime->executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      }
      ASSERT_TRUE(wait_until([] { return registered_by(1); }));
    }
    // Cancellation is not a shutdown event, so the flag stays set.
    EXPECT_TRUE(cancelled->load());
    EXPECT_TRUE(wait_until([&] { return cancelled.use_count() == 1; }));
    // The bystander still holds all four signals, so the counting handlers are not in place yet.
    for (int signo : kSignals) EXPECT_FALSE(counting_handler_installed(signo)) << signo;

    send_to_process(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return !bystander->load(); }));
    EXPECT_TRUE(cancelled->load());
    ASSERT_TRUE(previous_handlers_back());
    EXPECT_EQ(g_caught[SIGHUP].load(), 0);
    EXPECT_EQ(capture_.messages("shutdown_handler"), std::vector<std::string>{"\nReceived console close"});

    send_to_process(SIGHUP);
    EXPECT_TRUE(wait_until([] { return g_caught[SIGHUP].load() == 1; }));
    // The fixture's counts last across both rounds, so this one is reset for the next round's zero
    // checks.
    g_caught[SIGHUP].store(0);
  }
}

// The cases trace a scan from `start` that wraps. With all four signals pending, start 5 wraps
// round to CtrlC. With only SIGINT pending, start 4 finds SystemShutdown absent and wraps to
// CtrlC. A signal outside the four, such as SIGUSR1, never matches.
TEST(ShutdownEvents, FirstPendingEventIsCheckedFromTheStartIndexAndWraps) {
  const SignalSet int_term = signal_bit(SIGINT) | signal_bit(SIGTERM);
  const SignalSet all = signal_bit(SIGINT) | signal_bit(SIGQUIT) | signal_bit(SIGHUP) | signal_bit(SIGTERM);
  const struct {
    SignalSet pending;
    size_t start;
    std::optional<ShutdownEvent> expected;
  } cases[] = {
      {0, 0, std::nullopt},
      {signal_bit(SIGUSR1), 2, std::nullopt},
      {signal_bit(SIGINT), 4, ShutdownEvent::CtrlC},
      {signal_bit(SIGQUIT), 0, ShutdownEvent::CtrlBreak},
      {signal_bit(SIGHUP), 1, ShutdownEvent::ConsoleClose},
      {signal_bit(SIGTERM), 3, ShutdownEvent::SystemShutdown},
      {int_term, 0, ShutdownEvent::CtrlC},
      {int_term, 1, ShutdownEvent::SystemShutdown},
      {int_term, 3, ShutdownEvent::SystemShutdown},  // user logoff has no signal: skipped
      {all, 2, ShutdownEvent::ConsoleClose},
      {all, 4, ShutdownEvent::SystemShutdown},
      {all, 5, ShutdownEvent::CtrlC},
  };
  for (const auto& c : cases) {
    const ShutdownEventInfo* found = first_pending_event(c.pending, c.start);
    // A null result must agree with an expected nullopt; the pending set and start go into the
    // failure message.
    ASSERT_EQ(found != nullptr, c.expected.has_value()) << c.pending << " from " << c.start;
    if (found) {
      EXPECT_EQ(found->event, *c.expected) << c.pending << " from " << c.start;
    }
  }
}

}  // namespace
}  // namespace tamsio::shutdown_handler
