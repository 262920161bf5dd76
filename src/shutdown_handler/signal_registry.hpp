// The process-wide table of signal subscriptions behind the shutdown listener.
// While at least one subscription holds a signal, the kit's own handler is
// installed for it: the signal no longer ends the process and is handed to
// every subscription that holds it. When the last subscription for a signal
// lets go, the handler that was installed before (saved with sigaction, an
// interpreter's own handler included) is put back as it was, unless somebody
// has installed another handler over the kit's meanwhile: that one stays.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace tamsio::shutdown_handler {

// Bit `1 << signo` of a set of signals.
using SignalSet = uint64_t;

inline constexpr SignalSet signal_bit(int signo) { return SignalSet{1} << signo; }

// One subscriber's hold on a set of signals, with its own wake-up descriptor.
// The signal handler only marks the signal pending here and writes to the
// descriptor, so a subscriber waits for readability of `wake_fd()` and then
// calls take_pending(). Not copyable or movable: the handler refers to it.
class SignalSubscription {
 public:
  // Creates the wake-up descriptor; an internal fault when the system refuses.
  SignalSubscription();
  // Gives up every signal held, then closes the descriptor.
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Holds `signo` from now on, installing the kit's handler when this is the
  // signal's first subscription, or when somebody has installed a handler over
  // the kit's since (that one is then the handler put back at the end). Fails
  // for a signal that cannot be caught or is out of range; holding a signal
  // twice is harmless.
  Result<void> add(int signo);

  // Gives up every signal held; the handlers saved at the first subscription
  // of each are restored when this was the last one. Signals that arrive
  // afterwards are no longer marked here.
  void release();

  // The signals held.
  SignalSet held() const;

  // Readable once a held signal has arrived since the last take_pending().
  // Owned by the subscription; duplicate it to hand it to an I/O object.
  int wake_fd() const;

  // The signals that arrived since the last call, clearing them and the
  // descriptor's readiness.
  SignalSet take_pending();

 private:
  struct Slot* slot_;
  SignalSet held_ = 0;
};

// How many subscriptions hold `signo` now (0 when the kit's handler is not
// installed for it).
int subscription_count(int signo);

}  // namespace tamsio::shutdown_handler
