// A bounded multi-producer, single-consumer channel between tasks of one
// runtime. Senders never wait: try_send tells an accepted value from a full
// channel and from a closed one (the receiving end is gone). The receiving end
// awaits values in the order they were accepted; once every sending end is
// gone and the values are drained, receive gives nullopt.
// A waiting receive resumes on its own task's executor; the channel itself
// belongs to no runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/internal_fault.hpp"
#include "common/runtime.hpp"

namespace tamsio::rt {

enum class SendResult { Accepted, Full, Closed };

template <class T>
class BoundedReceiver;

namespace detail {

// The one pending wait of the receiving end, its completion handler erased.
struct ChannelWaiter {
  virtual ~ChannelWaiter() = default;
  // Posts the handler to its own executor with `ec`.
  virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
struct ChannelWaiterImpl final : ChannelWaiter {
  explicit ChannelWaiterImpl(Handler h) : handler(std::move(h)) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
};

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::mutex mutex;  // guards everything below
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_gone = false;
  std::unique_ptr<ChannelWaiter> waiter;
  uint64_t waiter_id = 0;
  uint64_t next_waiter_id = 0;

  // Hands the pending wait, if any, to the caller to complete outside the lock.
  std::unique_ptr<ChannelWaiter> take_waiter() { return std::move(waiter); }

  void cancel_waiter(uint64_t id) {
    std::unique_ptr<ChannelWaiter> w;
    {
      std::lock_guard lock(mutex);
      if (waiter && waiter_id == id) w = take_waiter();
    }
    if (w) w->complete(asio::error::operation_aborted);
  }
};

}  // namespace detail

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(const BoundedSender& other) : state_(other.state_) { add_sender(); }
  BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Offers `value` without waiting. On Full or Closed, `value` is left untouched.
  SendResult try_send(T& value) {
    TAMSIO_ASSERT(state_ != nullptr, "try_send on an empty channel sender");
    std::unique_ptr<detail::ChannelWaiter> w;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return SendResult::Closed;
      if (state_->queue.size() >= state_->capacity) return SendResult::Full;
      state_->queue.push_back(std::move(value));
      w = state_->take_waiter();
    }
    if (w) w->complete({});
    return SendResult::Accepted;
  }
  SendResult try_send(T&& value) { return try_send(value); }

  // True while the receiving end exists.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(size_t);

  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add_sender(); }

  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::unique_ptr<detail::ChannelWaiter> w;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) w = state_->take_waiter();
    }
    if (w) w->complete({});
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(BoundedReceiver&& other) noexcept : state_(std::move(other.state_)), ended_(other.ended_) {}
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      ended_ = other.ended_;
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  // Closes the channel: later sends give Closed, values still queued are dropped.
  ~BoundedReceiver() { close(); }

  // The next value, or nullopt once every sender is gone and nothing is left.
  // Can be cancelled (it then throws std::system_error with operation_aborted).
  // One receive at a time, and the receiver must stay where it is (not be
  // moved) while a receive is pending.
  Task<std::optional<T>> receive() {
    TAMSIO_ASSERT(state_ != nullptr, "receive on an empty channel receiver");
    for (;;) {
      if (auto value = try_receive()) co_return value;
      if (ended_) co_return std::nullopt;
      co_await wait_for_change();
    }
  }

  // The next value if one is queued now; nullopt otherwise.
  std::optional<T> try_receive() {
    TAMSIO_ASSERT(state_ != nullptr, "try_receive on an empty channel receiver");
    if (ended_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      std::optional<T> out(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return out;
    }
    if (state_->senders == 0) ended_ = true;
    return std::nullopt;
  }

  // True once every sender is gone and every value has been received.
  bool ended() const { return ended_; }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(size_t);

  explicit BoundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Completes when a value is queued or the last sender is gone.
  auto wait_for_change() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        [state = state_](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty() || state->senders == 0) {
            lock.unlock();
            detail::ChannelWaiterImpl<Handler>(std::move(handler)).complete({});
            return;
          }
          TAMSIO_ASSERT(state->waiter == nullptr, "two receives at once on one channel");
          const uint64_t id = ++state->next_waiter_id;
          if (slot.is_connected()) {
            slot.assign([state, id](asio::cancellation_type) { state->cancel_waiter(id); });
          }
          state->waiter = std::make_unique<detail::ChannelWaiterImpl<Handler>>(std::move(handler));
          state->waiter_id = id;
        },
        asio::use_awaitable);
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  bool ended_ = false;
};

// A channel holding up to `capacity` values (at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(size_t capacity) {
  TAMSIO_ASSERT(capacity >= 1, "channel capacity must be at least 1, got {}", capacity);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(std::move(state))};
}

}  // namespace tamsio::rt
