// ReorderWindow: puts the datagrams of one numbered stream back into sequence
// order before they are handed on. A datagram that arrives ahead of a missing
// one waits in a small window until the gap fills or the window gives up on
// it (too many datagrams waiting, the oldest waiting too long, or the caller
// flushing it because the socket went idle); a gap given up on is a loss.
// Messages without a sequence number of this stream (a sensor's heartbeats)
// keep their place behind every numbered datagram that arrived before them.
//
// Each arrival is classified: in order, reordered (a higher number had
// already arrived), late (its place was already given up on), a duplicate
// (its number arrived before, within the last kHistory numbers), or a stray
// (kHistory or more numbers away from the stream's position). One stray is
// one event: it is held aside and released as such, and the stream goes on
// where it was. Only when kStrayRun consecutive numbers agree on the new
// position (a long outage, a sender that restarted its numbering) does the
// window jump there. Messages leave through the caller's `emit` callback, in
// sequence order, each with how it is released; a late message is handed on
// at once, after the ones released before it.
//
// One task uses a window; it allocates only when more datagrams wait than
// ever before.
#pragma once

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tamsio::udp {

struct ReorderLimits {
  // Datagrams (and unnumbered messages) that may wait at once.
  size_t datagrams = 64;
  // How long, in arrival time, the oldest waiting datagram may wait for a gap
  // before it to fill.
  std::chrono::nanoseconds span = std::chrono::milliseconds(2);
};

// How a message leaves the window.
enum class Release {
  InSequence,  // next in sequence, or the first after a gap given up on
  Late,        // arrived after its gap was given up on (counted lost then)
  Early,       // arrived after the stream's first datagram with a lower number
  Duplicate,   // its number arrived before
  Unnumbered,  // a message pushed with push_unnumbered
  Stray,       // far from the stream's position and followed by no run of numbers after it
  Resync,      // the first of a stream that starts afresh after restart(): no gap before
               // it is known
};

// How a numbered datagram arrived. A stray is held aside until the next
// arrival tells whether it starts a run; the one that completes a run is a
// jump.
enum class Arrival { InOrder, Reordered, Late, Duplicate, Stray, Jump };

template <class T>
class ReorderWindow {
 public:
  // Numbers less than this far behind the highest seen are told apart as
  // late or duplicate; one this far or further, behind or ahead, is a stray.
  static constexpr int64_t kHistory = 1024;
  // Consecutive numbers, far from the stream's position, that move it there.
  static constexpr size_t kStrayRun = 4;

  using Clock = std::chrono::steady_clock;

  explicit ReorderWindow(ReorderLimits limits = {}) : limits_(limits) { entries_.reserve(limits_.datagrams + 1); }

  // Takes numbered datagram `message` with sequence number `sequence`, which
  // arrived at `arrival`; `emit(T&&, Release, uint16_t sequence)` receives
  // every message this releases, in order.
  template <class Emit>
  Arrival push(uint16_t sequence, T&& message, Clock::time_point arrival, Emit&& emit) {
    if (!started_) {
      restart_at(sequence);
      emit(std::move(message), std::exchange(resync_next_, false) ? Release::Resync : Release::InSequence, sequence);
      return Arrival::InOrder;
    }
    const auto step = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(highest_)));
    if (step >= kHistory || -step >= kHistory) return push_stray(sequence, std::move(message), arrival, emit);
    release_strays(emit);
    const int64_t ext = highest_ + step;
    Arrival arrived = Arrival::InOrder;
    if (ext > highest_) {
      advance_to(ext);
      // The window spans at most `datagrams` numbers: the oldest gaps are
      // given up until this one fits, later gaps still wait.
      const auto span = static_cast<int64_t>(limits_.datagrams);
      while (live() > 0 && ext - expected_ >= span) give_up_front(emit);
      if (ext - expected_ >= span) {
        // Nothing waits, and the gap before it is longer than the window.
        emit(std::move(message), Release::InSequence, sequence);
        expected_ = ext + 1;
        compact();
        return Arrival::InOrder;
      }
      if (ext == expected_ && live() == 0) {
        emit(std::move(message), Release::InSequence, sequence);
        ++expected_;
        return Arrival::InOrder;
      }
      insert(Entry{ext * 2, ext, Release::InSequence, sequence, arrival, std::move(message)});
    } else if (arrived_[slot(ext)]) {
      if (ext < expected_) {
        emit(std::move(message), Release::Duplicate, sequence);
        return Arrival::Duplicate;
      }
      insert(Entry{ext * 2, ext, Release::Duplicate, sequence, arrival, std::move(message)});
      arrived = Arrival::Duplicate;
    } else {
      arrived_[slot(ext)] = true;
      if (ext < expected_) {
        emit(std::move(message), ext >= first_ ? Release::Late : Release::Early, sequence);
        return Arrival::Late;
      }
      insert(Entry{ext * 2, ext, Release::InSequence, sequence, arrival, std::move(message)});
      arrived = Arrival::Reordered;
    }
    drain_ready(emit);
    settle(arrival, emit);
    compact();
    return arrived;
  }

  // The sender started its numbering afresh (the caller knows it from
  // elsewhere): every gap waiting is given up, and the next numbered datagram,
  // whatever its number, starts the stream again and is released as Resync.
  template <class Emit>
  void restart(Emit&& emit) {
    flush(emit);
    if (started_) resync_next_ = true;
    started_ = false;
  }

  // Takes a message without a number of this stream; it leaves after every
  // numbered datagram that arrived before it (and any that fill gaps before
  // those), and before any that arrived after it with higher numbers.
  template <class Emit>
  void push_unnumbered(T&& message, Clock::time_point arrival, Emit&& emit) {
    if (live() == 0) {
      emit(std::move(message), Release::Unnumbered, 0);
      return;
    }
    // It sorts between the highest number seen and the next one.
    entries_.push_back(Entry{(highest_ + 1) * 2 - 1, highest_ + 1, Release::Unnumbered, 0, arrival, std::move(message)});
    settle(arrival, emit);
    compact();
  }

  // Gives up on the gaps that kept a datagram waiting longer than the span
  // before `now` (an idle socket brings no new arrival to measure by).
  template <class Emit>
  void expire(Clock::time_point now, Emit&& emit) {
    settle(now, emit);
    compact();
  }

  // Gives up on every gap: releases everything waiting, in order, and any
  // held stray as a stray.
  template <class Emit>
  void flush(Emit&& emit) {
    release_strays(emit);
    while (live() > 0) give_up_front(emit);
    compact();
  }

  // Datagrams and messages waiting, held strays included (at most
  // kStrayRun - 1 beyond the limit).
  size_t waiting() const { return live() + strays_.size(); }
  const ReorderLimits& limits() const { return limits_; }

 private:
  struct Entry {
    int64_t key;       // order: number n sorts as 2n, an unnumbered message before n as 2n-1
    int64_t position;  // the extended number; for an unnumbered message the number it precedes
    Release kind;
    uint16_t sequence;
    Clock::time_point arrival;
    T message;
  };

  static size_t slot(int64_t ext) { return static_cast<size_t>(ext) & (kHistory - 1); }

  size_t live() const { return entries_.size() - head_; }

  struct Stray {
    uint16_t sequence;
    Clock::time_point arrival;
    T message;
  };

  // A number kHistory or more away from the stream's position: held aside. It
  // joins the held run if it follows its last number; otherwise the run held
  // so far is released as strays and this one starts a new run. A run of
  // kStrayRun moves the stream there, released in sequence: the numbers
  // between are a gap (an outage longer than the history; a sender known to
  // have restarted is the caller's to tell, with restart()).
  template <class Emit>
  Arrival push_stray(uint16_t sequence, T&& message, Clock::time_point arrival, Emit& emit) {
    if (!strays_.empty() && static_cast<uint16_t>(strays_.back().sequence + 1) != sequence) release_strays(emit);
    strays_.push_back(Stray{sequence, arrival, std::move(message)});
    if (strays_.size() < kStrayRun) return Arrival::Stray;
    std::vector<Stray> run = std::move(strays_);
    strays_.clear();
    while (live() > 0) give_up_front(emit);
    compact();
    restart_at(run.front().sequence);
    emit(std::move(run.front().message), Release::InSequence, run.front().sequence);
    for (size_t i = 1; i < run.size(); ++i) push(run[i].sequence, std::move(run[i].message), run[i].arrival, emit);
    return Arrival::Jump;
  }

  template <class Emit>
  void release_strays(Emit& emit) {
    for (Stray& s : strays_) emit(std::move(s.message), Release::Stray, s.sequence);
    strays_.clear();
  }

  void restart_at(uint16_t sequence) {
    started_ = true;
    // Extended numbers start well above zero, so that numbers before the
    // first never go negative.
    highest_ = (int64_t{1} << 32) + sequence;
    first_ = highest_;
    expected_ = highest_ + 1;
    arrived_.reset();
    arrived_[slot(highest_)] = true;
  }

  void advance_to(int64_t ext) {
    if (ext - highest_ >= kHistory) {
      arrived_.reset();
    } else {
      for (int64_t n = highest_ + 1; n < ext; ++n) arrived_[slot(n)] = false;
    }
    arrived_[slot(ext)] = true;
    highest_ = ext;
  }

  // Keeps the live entries sorted by key; equal keys (a duplicate behind its
  // original) stay in arrival order.
  void insert(Entry&& e) {
    auto at = std::upper_bound(entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end(), e.key,
                               [](int64_t key, const Entry& x) { return key < x.key; });
    entries_.insert(at, std::move(e));
  }

  bool ready(const Entry& e) const {
    switch (e.kind) {
      case Release::InSequence: return e.position == expected_;
      case Release::Unnumbered: return e.position <= expected_;
      default: return e.position < expected_;  // a duplicate follows its original
    }
  }

  template <class Emit>
  void pop_front(Emit& emit) {
    Entry& e = entries_[head_++];
    emit(std::move(e.message), e.kind, e.sequence);
  }

  template <class Emit>
  void drain_ready(Emit& emit) {
    while (live() > 0 && ready(entries_[head_])) {
      if (entries_[head_].kind == Release::InSequence) ++expected_;
      pop_front(emit);
    }
  }

  template <class Emit>
  void give_up_front(Emit& emit) {
    const Entry& e = entries_[head_];
    if (e.kind == Release::InSequence) {
      expected_ = e.position + 1;
    } else if (e.kind == Release::Unnumbered) {
      expected_ = std::max(expected_, e.position);
    }
    pop_front(emit);
    drain_ready(emit);
  }

  // Applies the window's bounds: at most `datagrams` waiting, none waiting
  // longer than `span` before `now`.
  template <class Emit>
  void settle(Clock::time_point now, Emit& emit) {
    // A run that did not go on within the span is strays.
    if (!strays_.empty() && now - strays_.front().arrival > limits_.span) release_strays(emit);
    while (live() > limits_.datagrams) give_up_front(emit);
    while (live() > 0) {
      Clock::time_point oldest = entries_[head_].arrival;
      for (size_t i = head_; i < entries_.size(); ++i) oldest = std::min(oldest, entries_[i].arrival);
      if (now - oldest <= limits_.span) break;
      give_up_front(emit);
    }
  }

  // Drops the released entries from the front of the storage.
  void compact() {
    if (head_ == 0) return;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  ReorderLimits limits_;
  bool started_ = false;
  bool resync_next_ = false;  // the next start follows restart()
  int64_t highest_ = 0;   // highest extended number that arrived
  int64_t expected_ = 0;  // next extended number to release in sequence
  int64_t first_ = 0;     // the stream's first number
  std::bitset<kHistory> arrived_;  // numbers (highest_ - kHistory, highest_] that arrived
  std::vector<Entry> entries_;     // [head_, end) wait, sorted by key; before head_ released
  size_t head_ = 0;
  std::vector<Stray> strays_;  // a run of far numbers not yet long enough to move the stream
};

}  // namespace tamsio::udp
