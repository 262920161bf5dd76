/*
 * Runs each task as an asio coroutine on a strand of one shared io_context, which a pool of worker
 * threads serves while a work guard keeps it alive. Each spawn pairs the task with a TaskControl,
 * which the runtime keeps weakly in tasks_ and handles hold strongly. The task's completion
 * handler calls finish, which sorts the ending into abort or error and wakes waiters under the
 * control's mutex. TaskHandle, block_on and shutdown all read or settle that shared control. The
 * free helpers at the end all wait on the calling coroutine's own executor.
 */
#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::rt {

namespace {

// Set by each worker thread when it starts and cleared when it ends, so in_worker_thread can tell
// the pool's threads from outside callers; null on every other thread.
thread_local const Runtime* t_current_runtime = nullptr;

// Marks a task finished and wakes whoever waits for it.
void finish(detail::TaskControl& control, std::exception_ptr e) {
  // Only a std::system_error carrying operation_aborted counts as an abort; any other exception,
  // including unknown types, is kept as the task's error.
  bool aborted = false;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& se) {
      aborted = se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
  }
  std::lock_guard lock(control.mutex);
  // Cleared under the mutex together with finished, so a later abort finds no strand and posts
  // nothing.
  control.strand.reset();
  control.finished = true;
  control.aborted = aborted;
  if (!aborted) control.error = e;
  control.cv.notify_all();
}

}  // namespace

void TaskHandle::abort() const {
  if (!control_) return;
  std::lock_guard lock(control_->mutex);
  if (control_->finished || !control_->strand) return;
  // The signal and completed_on_strand may only be touched on the strand, hence the post; the
  // recheck inside the lambda covers a task that completes after the post but before the lambda
  // runs.
  asio::post(*control_->strand, [c = control_] {
    if (!c->completed_on_strand) c->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::is_finished() const {
  if (!control_) return true;
  std::lock_guard lock(control_->mutex);
  return control_->finished;
}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!control_) return true;
  std::unique_lock lock(control_->mutex);
  return control_->cv.wait_for(lock, timeout, [&] { return control_->finished; });
}

bool TaskHandle::was_aborted() const {
  if (!control_) return false;
  std::lock_guard lock(control_->mutex);
  return control_->aborted;
}

std::optional<std::string> TaskHandle::failure() const {
  if (!control_) return std::nullopt;
  std::exception_ptr e;
  {
    std::lock_guard lock(control_->mutex);
    e = control_->error;
  }
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

namespace testing {
// SIZE_MAX means no limit: start_workers compares each thread's index against this value.
std::atomic<size_t> g_thread_start_limit{SIZE_MAX};
void limit_thread_starts(size_t threads) { g_thread_start_limit.store(threads); }
}  // namespace testing

Runtime::Runtime(size_t threads) : core_(std::make_shared<detail::Core>()) {
  // hardware_concurrency may report 0, so at least one worker is kept; on an 8-core machine, 0
  // gives 8 threads.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // The I/O driver (and its descriptors) comes with the first timer: made
  // here, it exists from construction rather than from whenever a task first
  // waits on a worker thread.
  { asio::steady_timer driver(core_->context); }
  // Without the guard, run() would return as soon as the context ran out of queued work, and the
  // workers would exit before any task was spawned.
  work_.emplace(core_->context.get_executor());
  threads_.reserve(threads);
  try {
    start_workers(threads);
  } catch (...) {
    // A worker that could not start: let the ones already running go before
    // the error leaves, so that no joinable thread is destroyed.
    work_.reset();
    core_->context.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

void Runtime::start_workers(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    // With a limit of 2 and 4 threads requested, workers 0 and 1 start and index 2 throws.
    if (i >= testing::g_thread_start_limit.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused by the test limit");
    }
    threads_.emplace_back([this] {
      t_current_runtime = this;
      // run() is restarted after an escaped exception; the loop breaks only when run() returns
      // normally, that is, once the context is stopped.
      for (;;) {
        try {
          core_->context.run();
          break;
        } catch (const std::exception& e) {
          // A handler let an exception escape; keep serving the others.
          TLOG_ERROR(kRuntimeLogTarget, "Worker thread caught an exception: {}", e.what());
        }
      }
      t_current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::in_worker_thread() const { return t_current_runtime == this; }

TaskHandle Runtime::spawn(Task<void> task) { return spawn(std::move(task), make_strand()); }

TaskHandle Runtime::spawn(Task<void> task, const Strand& strand) {
  auto control = std::make_shared<detail::TaskControl>();
  control->strand.emplace(strand);
  {
    std::lock_guard lock(tasks_mutex_);
    TAMSIO_ASSERT(!shut_down_, "spawn on a runtime that has been shut down");
    // Pruning on each spawn drops controls whose task has finished or whose last owner is gone, so
    // tasks_ does not grow with every task spawned; the lock order here is tasks_mutex_ first,
    // then the control's mutex.
    std::erase_if(tasks_, [](const auto& w) {
      auto c = w.lock();
      if (!c) return true;
      std::lock_guard l(c->mutex);
      return c->finished;
    });
    tasks_.push_back(control);
  }
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr e) {
                   // Runs on the task's strand.
                   control->completed_on_strand = true;
                   finish(*control, e);
                 }));
  return TaskHandle(control);
}

void Runtime::block_on(Task<void> task) {
  TAMSIO_ASSERT(!in_worker_thread(), "block_on called from a worker thread of the same runtime");
  // The handle's control is read directly, so the caller waits on the same condition variable that
  // finish and shutdown notify.
  TaskHandle handle = spawn(std::move(task));
  run_to_completion(handle.control_);
}

void Runtime::run_to_completion(const std::shared_ptr<detail::TaskControl>& control) {
  std::exception_ptr error;
  bool aborted = false;
  {
    std::unique_lock lock(control->mutex);
    control->cv.wait(lock, [&] { return control->finished; });
    error = control->error;
    aborted = control->aborted;
  }
  // An abort is reported before any error, and as a fresh operation_aborted, because finish stores
  // no error for an aborted task.
  if (aborted) throw std::system_error(asio::error::operation_aborted);
  if (error) std::rethrow_exception(error);
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  TAMSIO_ASSERT(!in_worker_thread(), "Runtime::shutdown called from one of its worker threads");
  std::vector<std::shared_ptr<detail::TaskControl>> live;
  {
    std::lock_guard lock(tasks_mutex_);
    // Idempotent: the second and any later call returns here without doing anything.
    if (shut_down_) return;
    shut_down_ = true;
    for (auto& w : tasks_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    tasks_.clear();
  }
  // Every task is asked to stop before any waiting begins, and all of them share one deadline, so
  // the whole wait is bounded by grace. For example, three stuck tasks with a 1000 ms grace take
  // about 1000 ms in total, not 3000 ms.
  for (auto& c : live) TaskHandle(c).abort();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& c : live) {
    std::unique_lock lock(c->mutex);
    c->cv.wait_until(lock, deadline, [&] { return c->finished; });
  }
  // Dropping the guard before stopping the context lets run() return in every worker, so the joins
  // below can finish.
  work_.reset();
  core_->context.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Tasks that did not unwind in time are destroyed with the context; release
  // anyone still waiting for them.
  for (auto& c : live) {
    std::lock_guard lock(c->mutex);
    c->strand.reset();
    if (!c->finished) {
      c->finished = true;
      c->aborted = true;
      c->cv.notify_all();
    }
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<std::error_code> wait_readable(int fd) {
  asio::posix::stream_descriptor watched(co_await asio::this_coro::executor);
  asio::error_code ec;
  // The error_code overload is used, so a descriptor the driver cannot watch gives an error value
  // instead of throwing.
  watched.assign(fd, ec);
  if (ec) co_return ec;
  // Handed back, not closed, however the wait ends.
  struct Unwatch {
    asio::posix::stream_descriptor& d;
    // Releasing in a destructor hands the fd back on every exit, including when async_wait throws
    // operation_aborted.
    ~Unwatch() { (void)d.release(); }
  } unwatch{watched};
  co_await watched.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  co_return std::error_code{};
}

Task<void> yield() {
  // (Each co_await stands in a statement of its own: g++ 12 miscompiles one
  // inside a condition.)
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Checked after the post, so an abort emitted while the task sat in the queue ends it here.
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  co_return;
}

Task<size_t> race(Task<void> a, Task<void> b) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(a) || std::move(b));
  co_return r.index();
}

Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration timeout) {
  // The timer is the second task, so index 0 means the task finished first.
  co_return co_await race(std::move(task), sleep_for(timeout)) == 0;
}

}  // namespace tamsio::rt
