// The asynchronous runtime that each client owns: one asio::io_context run by a
// pool of worker threads (one per processor core by default), with coroutine
// tasks that can be aborted through a handle, a way to run a task to completion
// from a thread outside the pool, racing of two tasks, and timeouts.
//
// Tasks are asio coroutines (`Task<T>` = asio::awaitable<T>). A spawned task
// runs on its own strand, so the task's code never runs on two threads at once.
// Shutting the runtime down aborts every task still running, gives them a
// moment to unwind, stops the context and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/internal_fault.hpp"

namespace tamsio::rt {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace detail {

// The io_context behind a runtime; shared so that a task handle can tell
// whether the runtime still exists when it is asked to abort its task.
struct Core {
  asio::io_context context;
};

// A strand may not outlive its io_context, so the control lets go of its
// strand when the task finishes or the runtime shuts down, whichever is first.
struct TaskControl {
  asio::cancellation_signal signal;  // touched only on the strand
  bool completed_on_strand = false;  // touched only on the strand

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;  // empty once finished
  bool finished = false;
  bool aborted = false;           // ended by cancellation
  std::exception_ptr error;       // ended by any other exception
};

}  // namespace detail

// Handle of a spawned task. Copies refer to the same task. Dropping a handle
// neither aborts nor waits for the task: it runs on, detached.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop at its current suspension point; it ends with
  // operation_aborted. Does not wait. Harmless on a finished task, on an empty
  // handle and after the runtime is gone.
  void abort() const;

  bool valid() const { return control_ != nullptr; }
  bool is_finished() const;
  // Waits until the task has finished or the timeout has passed; true when finished.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // True when the task ended because it was aborted.
  bool was_aborted() const;
  // The message of the exception that ended the task, if one other than an abort did.
  std::optional<std::string> failure() const;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  std::shared_ptr<detail::TaskControl> control_;
};

namespace testing {
// Makes every later Runtime fail to start its worker threads after the first
// `threads` ones, as a process out of threads or address space would
// (SIZE_MAX lifts the limit). For tests only.
void limit_thread_starts(size_t threads);
}  // namespace testing

class Runtime {
 public:
  // `threads` worker threads; 0 means one per processor core. Throws
  // std::system_error when a thread cannot start, after the ones already
  // started have ended.
  explicit Runtime(size_t threads = 0);
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const { return core_->context.get_executor(); }
  asio::io_context& context() const { return core_->context; }
  size_t thread_count() const { return threads_.size(); }
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

  // Starts `task` on a strand of its own and gives its handle.
  TaskHandle spawn(Task<void> task);
  // Starts `task` on `strand`, which other tasks may share: tasks on one strand
  // never run at once, and one that wakes another hands over without waking a
  // second thread.
  TaskHandle spawn(Task<void> task, const Strand& strand);
  // A new strand of this runtime's context, for tasks that share one.
  Strand make_strand() const { return asio::make_strand(core_->context); }

  // Runs `task` to completion from a thread outside the pool and gives its
  // value or rethrows its exception. Calling it from a worker thread is an
  // internal fault. If the runtime shuts down first, the task is aborted and
  // this throws std::system_error (operation_aborted).
  template <class T>
  T block_on(Task<T> task);
  void block_on(Task<void> task);

  // Aborts every running task, waits up to `grace` for them to unwind, stops
  // the context and joins the worker threads. Idempotent. Must not be called
  // from a worker thread.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

 private:
  void start_workers(size_t threads);
  void run_to_completion(const std::shared_ptr<detail::TaskControl>& control);

  std::shared_ptr<detail::Core> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex tasks_mutex_;
  std::vector<std::weak_ptr<detail::TaskControl>> tasks_;
  bool shut_down_ = false;
};

template <class T>
T Runtime::block_on(Task<T> task) {
  std::optional<T> out;
  auto wrapper = [](Task<T> t, std::optional<T>& slot) -> Task<void> { slot.emplace(co_await std::move(t)); };
  block_on(wrapper(std::move(task), out));
  TAMSIO_ASSERT(out.has_value(), "block_on: task finished without a value");
  return std::move(*out);
}

// Waits `duration` on the current task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Waits on the current task's executor until descriptor `fd` is readable. The
// I/O driver watches `fd` for this wait only and never closes it, so a loop
// that reads the descriptor between waits is not woken by what arrives
// meanwhile. Gives the error when the driver cannot watch it; an abort ends
// the wait as any other (operation_aborted).
Task<std::error_code> wait_readable(int fd);

// Lets the other work queued on the current executor run, then goes on; ends
// the task with operation_aborted when it was aborted meanwhile. A loop that
// never otherwise waits calls it regularly.
Task<void> yield();

// Runs both tasks at once; the first to finish wins and the other is cancelled
// (and awaited). Gives 0 when `a` won, 1 when `b` won.
Task<size_t> race(Task<void> a, Task<void> b);

// The same for tasks with values: the winner's value in its alternative.
template <class A, class B>
Task<std::variant<A, B>> race(Task<A> a, Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) || std::move(b));
}

// `task`'s value, or nullopt when `timeout` passes first (the task is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(timeout));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// True when `task` finished before `timeout`.
Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration timeout);

}  // namespace tamsio::rt
