#include "shutdown_handler/signal_registry.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/internal_fault.hpp"

namespace tamsio::shutdown_handler {

// Everything the signal handler touches is a lock-free atomic in a slot that,
// once allocated, lives as long as the process; slots are reused, never freed.
// A subscription owns one slot while it lives.
struct Slot {
  std::atomic<SignalSet> held{0};
  std::atomic<SignalSet> pending{0};
  // Handlers currently looking at this slot; the owner waits for zero before
  // it closes the descriptor.
  std::atomic<int> busy{0};
  std::atomic<int> fd{-1};
  bool in_use = false;  // guarded by g_mutex
};

namespace {

static_assert(std::atomic<SignalSet>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kMaxSignal = 63;
constexpr size_t kSlotsPerBlock = 32;

struct Block {
  Slot slots[kSlotsPerBlock];
  std::atomic<Block*> next{nullptr};
};

struct SignalState {
  int subscriptions = 0;
  struct sigaction previous {};
};

std::mutex g_mutex;                    // guards slot ownership and g_signals
Block g_first_block;                   // further blocks are chained, never freed
SignalState g_signals[kMaxSignal + 1];

extern "C" void on_signal(int signo) {
  const int saved_errno = errno;
  if (signo > 0 && signo <= kMaxSignal) {
    const SignalSet bit = signal_bit(signo);
    for (Block* block = &g_first_block; block != nullptr; block = block->next.load()) {
      for (Slot& slot : block->slots) {
        slot.busy.fetch_add(1);
        if ((slot.held.load() & bit) != 0) {
          slot.pending.fetch_or(bit);
          const uint64_t one = 1;
          [[maybe_unused]] const ssize_t written = ::write(slot.fd.load(), &one, sizeof one);
        }
        slot.busy.fetch_sub(1);
      }
    }
  }
  errno = saved_errno;
}

bool handler_is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == on_signal;
}

// Puts back the handler saved when the kit's own was installed, unless
// somebody has replaced the kit's handler since: theirs is left in place.
void restore_previous(int signo) {
  struct sigaction current {};
  if (::sigaction(signo, nullptr, &current) == 0 && handler_is_ours(current)) {
    ::sigaction(signo, &g_signals[signo].previous, nullptr);
  }
}

Slot* acquire_slot(int fd) {
  std::lock_guard lock(g_mutex);
  Block* block = &g_first_block;
  for (;;) {
    for (Slot& slot : block->slots) {
      if (!slot.in_use) {
        slot.in_use = true;
        slot.pending.store(0);
        slot.fd.store(fd);
        return &slot;
      }
    }
    Block* next = block->next.load();
    if (next == nullptr) {
      next = new Block();
      block->next.store(next);
    }
    block = next;
  }
}

}  // namespace

SignalSubscription::SignalSubscription() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  TAMSIO_ASSERT(fd >= 0, "Cannot create a signal wake-up descriptor: {}", std::strerror(errno));
  slot_ = acquire_slot(fd);
}

SignalSubscription::~SignalSubscription() {
  release();
  // After `held` was cleared, a handler that starts no longer writes here;
  // wait out any that had already started before closing the descriptor.
  while (slot_->busy.load() != 0) std::this_thread::yield();
  const int fd = slot_->fd.exchange(-1);
  ::close(fd);
  std::lock_guard lock(g_mutex);
  slot_->in_use = false;
}

Result<void> SignalSubscription::add(int signo) {
  if (signo <= 0 || signo > kMaxSignal) {
    return Error(fmt::format("Cannot catch signal {}: out of range", signo));
  }
  const SignalSet bit = signal_bit(signo);
  if ((held_ & bit) != 0) return {};
  std::lock_guard lock(g_mutex);
  SignalState& state = g_signals[signo];
  // Marked first, so a signal arriving just after installation is not lost.
  slot_->held.fetch_or(bit);
  // Installed at the first subscription, and again when somebody has put a
  // handler of their own over the kit's since: theirs becomes the one to put
  // back.
  struct sigaction current {};
  const bool ours_installed = state.subscriptions > 0 && ::sigaction(signo, nullptr, &current) == 0 &&
                              handler_is_ours(current);
  if (!ours_installed) {
    struct sigaction ours {};
    ours.sa_handler = on_signal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART | SA_ONSTACK;
    struct sigaction previous {};
    if (::sigaction(signo, &ours, &previous) != 0) {
      const int err = errno;
      slot_->held.fetch_and(~bit);
      return Error(fmt::format("Cannot catch signal {}: {}", signo, std::strerror(err)));
    }
    state.previous = previous;
  }
  ++state.subscriptions;
  held_ |= bit;
  return {};
}

void SignalSubscription::release() {
  if (held_ == 0) return;
  std::lock_guard lock(g_mutex);
  // Restore before un-marking: a signal in between still reaches this slot
  // rather than being swallowed with nobody to see it.
  for (int signo = 1; signo <= kMaxSignal; ++signo) {
    if ((held_ & signal_bit(signo)) == 0) continue;
    if (--g_signals[signo].subscriptions == 0) restore_previous(signo);
  }
  slot_->held.store(0);
  held_ = 0;
}

SignalSet SignalSubscription::held() const { return held_; }

int SignalSubscription::wake_fd() const { return slot_->fd.load(); }

SignalSet SignalSubscription::take_pending() {
  // Drain first: a signal that arrives after the drain leaves the descriptor
  // readable again, so it is never missed; at worst the subscriber wakes once
  // more and finds nothing pending.
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(slot_->fd.load(), &count, sizeof count);
  return slot_->pending.exchange(0);
}

int subscription_count(int signo) {
  if (signo <= 0 || signo > kMaxSignal) return 0;
  std::lock_guard lock(g_mutex);
  return g_signals[signo].subscriptions;
}

}  // namespace tamsio::shutdown_handler
