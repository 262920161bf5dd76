/*
 * Exercises the coroutine runtime and its bounded channel. Runtime(n) starts n worker threads.
 * block_on drives a Task from the calling thread to its result or rethrows its exception. spawn
 * returns a TaskHandle that can be aborted, waited on and asked how the task ended. race and
 * with_timeout cancel the branch that loses. The channel's try_send and try_receive tell full,
 * closed and empty apart without waiting, while receive suspends until a value arrives or every
 * sender is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <string>
#include <thread>

#include "common/bounded_channel.hpp"
#include "common/runtime.hpp"

using namespace std::chrono_literals;
using tamsio::rt::BoundedReceiver;
using tamsio::rt::BoundedSender;
using tamsio::rt::Runtime;
using tamsio::rt::SendResult;
using tamsio::rt::Task;

namespace {

// The 1 ms sleep makes the task suspend once, so block_on has to resume it before the sum comes
// back.
Task<int> add_later(int a, int b) {
  co_await tamsio::rt::sleep_for(1ms);
  co_return a + b;
}

// started is set before the one-hour sleep, so a test that has seen the flag knows the task is
// suspended when it aborts it.
Task<void> wait_forever(std::atomic<bool>& started) {
  started = true;
  co_await tamsio::rt::sleep_for(std::chrono::hours(1));
}

// The exception is thrown after a suspension, so it leaves the task on a resumed path.
Task<void> fail_with(std::string text) {
  co_await tamsio::rt::sleep_for(1ms);
  throw std::runtime_error(text);
}

}  // namespace

TEST(Runtime, BlockOnGivesTheValueOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.thread_count(), 2u);
  EXPECT_EQ(rt.block_on(add_later(2, 3)), 5);
  EXPECT_THROW(rt.block_on(fail_with("broken")), std::runtime_error);
  // The calling thread of block_on is not one of the runtime's worker threads.
  EXPECT_FALSE(rt.in_worker_thread());
}

TEST(Runtime, AbortEndsASuspendedTaskAndFailuresAreKept) {
  Runtime rt(2);
  std::atomic<bool> started{false};
  auto handle = rt.spawn(wait_forever(started));
  auto failing = rt.spawn(fail_with("receive failed"));
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  ASSERT_TRUE(handle.wait_for(5s));
  EXPECT_TRUE(handle.was_aborted());
  // An aborted task keeps no failure text, while a task that threw keeps its exception's message,
  // as failing shows below.
  EXPECT_EQ(handle.failure(), std::nullopt);
  handle.abort();  // harmless once finished

  ASSERT_TRUE(failing.wait_for(5s));
  EXPECT_FALSE(failing.was_aborted());
  EXPECT_EQ(failing.failure(), "receive failed");
}

TEST(Runtime, ShutdownAbortsRunningTasksAndJoins) {
  std::atomic<bool> started{false};
  tamsio::rt::TaskHandle handle;
  {
    Runtime rt(2);
    handle = rt.spawn(wait_forever(started));
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.was_aborted());
  handle.abort();  // the runtime is gone: nothing happens
}

// A worker thread that cannot start (the process is out of threads or
// address space) fails creation with std::system_error; the threads already
// running are ended first, so nothing terminates the process.
TEST(Runtime, AWorkerThatCannotStartFailsCreationCleanly) {
  // Each pass lets 0, 1 or 2 thread starts succeed, fewer than the 3 workers asked for, so
  // creation throws after that many workers are already running.
  for (size_t started : {0u, 1u, 2u}) {
    tamsio::rt::testing::limit_thread_starts(started);
    EXPECT_THROW(Runtime(3), std::system_error) << started;
  }
  // SIZE_MAX lifts the limit, so this runtime starts all 3 workers and the later tests start
  // theirs.
  tamsio::rt::testing::limit_thread_starts(SIZE_MAX);
  Runtime runtime(3);
  EXPECT_EQ(runtime.block_on(add_later(1, 2)), 3);
}

TEST(Runtime, RaceCancelsTheLoser) {
  Runtime rt(2);
  std::atomic<bool> started{false};
  // race gives the index of the branch that ends first: the 1 ms sleep at index 1 beats the
  // endless wait, and the wait is cancelled.
  EXPECT_EQ(rt.block_on(tamsio::rt::race(wait_forever(started), tamsio::rt::sleep_for(1ms))), 1u);
  // with_timeout wraps the result in an optional: 2 when the task ends within 10 s, and nullopt
  // under a 0 ms limit even though the task itself sleeps only 1 ms.
  EXPECT_EQ(rt.block_on(tamsio::rt::with_timeout(add_later(1, 1), 10s)), std::optional<int>(2));
  EXPECT_EQ(rt.block_on(tamsio::rt::with_timeout(add_later(1, 1), 0ms)).has_value(), false);
}

TEST(BoundedChannel, TrySendTellsFullFromClosed) {
  Runtime rt(1);
  // Capacity 2: the first two try_sends are accepted and the third reports Full.
  auto [tx, rx] = tamsio::rt::make_bounded_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(b), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(c), SendResult::Full);
  EXPECT_EQ(c, "c");  // a refused value is left to the sender
  // Taking one value frees a slot, so the same c, left untouched by the refusal, is now accepted.
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("a"));
  EXPECT_EQ(tx.try_send(c), SendResult::Accepted);
  EXPECT_EQ(rt.block_on(rx.receive()), std::optional<std::string>("b"));
  EXPECT_EQ(rt.block_on(rx.receive()), std::optional<std::string>("c"));
  EXPECT_EQ(rx.try_receive(), std::nullopt);

  { auto gone = std::move(rx); }
  // The only receiver has been dropped, so try_send reports Closed and leaves d with the caller.
  std::string d = "d";
  EXPECT_EQ(tx.try_send(d), SendResult::Closed);
  EXPECT_EQ(d, "d");
  EXPECT_FALSE(tx.is_open());
}

TEST(BoundedChannel, ReceiverDrainsThenSeesTheEndWhenEverySenderIsGone) {
  Runtime rt(2);
  auto [tx, rx] = tamsio::rt::make_bounded_channel<int>(4);
  // Copying the sender adds a second sender; the receiver sees the end only once both are gone.
  auto tx2 = tx;
  EXPECT_EQ(tx.try_send(1), SendResult::Accepted);
  EXPECT_EQ(tx2.try_send(2), SendResult::Accepted);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.receive()), std::optional<int>(1));
  // One sender is still there: the receive waits, and the sender's value wakes it.
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tx2.try_send(3), SendResult::Accepted);
    auto drop = std::move(tx2);
  });
  EXPECT_EQ(rt.block_on(rx.receive()), std::optional<int>(2));
  EXPECT_EQ(rt.block_on(rx.receive()), std::optional<int>(3));
  // The outer optional is set because the receive returned within 10 s; the inner one is empty
  // because the queue is drained and no sender is left.
  EXPECT_EQ(rt.block_on(tamsio::rt::with_timeout(rx.receive(), 10s)), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_TRUE(rx.ended());
  producer.join();
}

TEST(BoundedChannel, AWaitingReceiveCanBeAborted) {
  Runtime rt(2);
  auto [tx, rx] = tamsio::rt::make_bounded_channel<int>(1);
  // The receive on an empty channel times out after 5 ms; the value sent afterwards is still
  // delivered to the next receive.
  auto result = rt.block_on(tamsio::rt::with_timeout(rx.receive(), 5ms));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(tx.try_send(7), SendResult::Accepted);
  EXPECT_EQ(rt.block_on(rx.receive()), std::optional<int>(7));
}
