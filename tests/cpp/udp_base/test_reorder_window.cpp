// The reorder window on scripted arrivals: what it releases, in which order
// and how, and how it classifies each arrival.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp_base/reorder_window.hpp"

using tamsio::udp::Arrival;
using tamsio::udp::ReorderLimits;
using tamsio::udp::ReorderWindow;
using tamsio::udp::Release;
using namespace std::chrono_literals;

namespace {

using Window = ReorderWindow<std::string>;

// One arrival: a sequence number, or -1 for an unnumbered message ("H"), at a
// time in microseconds; -2 flushes the window (the socket went idle); -3
// tells it the sender restarted its numbering.
struct In {
  int sequence;
  int at_us = 0;
};
constexpr int H = -1;
constexpr int FLUSH = -2;
constexpr int RESTART = -3;

struct Case {
  const char* name;
  std::vector<In> arrivals;
  // Released messages in order: the number, "H" for the unnumbered, with a
  // suffix for how: L late, E early, D duplicate, S stray, R resync.
  std::string released;
  int reordered;  // arrivals classified Reordered or Late
  int duplicates;
  ReorderLimits limits = {};
  int strays = 0;  // arrivals classified Stray (held aside)
};

// Feeds the scripted arrivals on a fixed timeline and writes each release as its message plus a
// suffix for how it left. It also tallies the classification each push returns, and the final
// flush must leave nothing waiting.
std::string run(const Case& c, int& reordered, int& duplicates, int& strays) {
  Window window(c.limits);
  std::string out;
  auto emit = [&](std::string&& m, Release how, uint16_t) {
    if (!out.empty()) out += ' ';
    out += m;
    switch (how) {
      case Release::Late: out += 'L'; break;
      case Release::Early: out += 'E'; break;
      case Release::Duplicate: out += 'D'; break;
      case Release::Stray: out += 'S'; break;
      case Release::Resync: out += 'R'; break;
      default: break;
    }
  };
  // A fixed origin, so each case's timing depends only on its at_us values and not on the real
  // clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (const In& in : c.arrivals) {
    const auto at = t0 + std::chrono::microseconds(in.at_us);
    if (in.sequence == FLUSH) {
      window.flush(emit);
    } else if (in.sequence == RESTART) {
      window.restart(emit);
    } else if (in.sequence == H) {
      window.push_unnumbered("H", at, emit);
    } else {
      // The cast wraps numbers to 16 bits, like the sequence field itself.
      const Arrival a = window.push(static_cast<uint16_t>(in.sequence), std::to_string(in.sequence), at, emit);
      reordered += a == Arrival::Reordered || a == Arrival::Late;
      duplicates += a == Arrival::Duplicate;
      strays += a == Arrival::Stray;
    }
  }
  // Releases anything still held, so the output string accounts for every arrival.
  window.flush(emit);
  EXPECT_EQ(window.waiting(), 0u);
  return out;
}

}  // namespace

TEST(ReorderWindow, ReleasesInSequenceOrder) {
  // At most four may wait, over a 2 ms span. Traced: 3 to 6 wait for 2. The fifth waiter, 7, makes
  // the window give up 2 and release 3 to 7, so 2 then arrives late as 2L.
  const ReorderLimits four{4, 2ms};
  // Stray rows, traced: a jump of 1024 from the last number is held aside as a stray, while a jump
  // of 1023 is an ordinary gap. A run of strays that keeps going moves the stream. In 'a run
  // back', 7, 8 and 9 are counted stray and held; 10 moves the stream there, and all of them leave
  // in order without a suffix. A run that breaks off releases its held numbers marked S.
  const Case cases[] = {
      {"in order passes straight through", {{1}, {2}, {3}, {H}, {4}}, "1 2 3 H 4", 0, 0},
      {"adjacent swap", {{1}, {3}, {2}, {4}}, "1 2 3 4", 1, 0},
      {"one datagram three places late", {{1}, {3}, {4}, {5}, {2}, {6}}, "1 2 3 4 5 6", 1, 0},
      {"two gaps filled in reverse order", {{1}, {4}, {5}, {3}, {2}}, "1 2 3 4 5", 2, 0},
      {"an unnumbered message keeps its place behind what arrived before it",
       {{1}, {3}, {H}, {2}, {4}}, "1 2 3 H 4", 1, 0},
      {"a datagram after an unnumbered one stays behind it", {{1}, {3}, {H}, {4}, {2}}, "1 2 3 H 4", 1, 0},
      {"a late datagram that filled no gap before the message follows it",
       {{1}, {2}, {H}, {4}, {3}}, "1 2 H 3 4", 1, 0},
      {"across the wrap", {{65534}, {0}, {65535}, {1}}, "65534 65535 0 1", 1, 0},
      {"duplicate of the last released", {{1}, {1}, {2}}, "1 1D 2", 0, 1},
      {"duplicate of a waiting datagram follows its original", {{1}, {3}, {3}, {2}}, "1 2 3 3D", 1, 1},
      {"duplicate of an old one", {{1}, {2}, {3}, {2}}, "1 2 3 2D", 0, 1},
      {"gap given up when the window is full, then the datagram comes late",
       {{1}, {3}, {4}, {5}, {6}, {7}, {2}}, "1 3 4 5 6 7 2L", 1, 0, four},
      {"a lost datagram, then one overtaken: the window gives up only the lost one",
       {{1}, {3}, {4}, {6}, {7}, {5}}, "1 3 4 5 6 7", 1, 0, four},
      {"gap given up after the span, then late", {{1, 0}, {3, 0}, {4, 2500}, {2, 2600}}, "1 3 4 2L", 1, 0},
      {"a wait within the span is kept", {{1, 0}, {3, 0}, {2, 1900}}, "1 2 3", 1, 0},
      {"gap given up at an idle flush", {{1}, {3}, {FLUSH}, {2}}, "1 3 2L", 1, 0},
      {"a number far ahead gives up the gaps at once", {{1}, {3}, {200}, {2}}, "1 3 200 2L", 1, 0},
      {"one number far behind is a stray; the stream goes on", {{5000}, {5001}, {3000}, {5002}},
       "5000 5001 3000S 5002", 0, 0, {}, 1},
      {"one number far ahead is a stray, also just past the history", {{10}, {1034}, {11}, {12}},
       "10 1034S 11 12", 0, 0, {}, 1},
      {"one step short of the history is an ordinary gap", {{10}, {1033}, {11}}, "10 1033 11L", 1, 0},
      {"one number far ahead across the wrap", {{65000}, {2000}, {65001}}, "65000 2000S 65001", 0, 0, {}, 1},
      {"a run too short to move the stream", {{5000}, {7}, {8}, {9}, {5001}}, "5000 7S 8S 9S 5001", 0, 0, {}, 3},
      {"a broken run starts again", {{5000}, {7}, {8}, {20}, {21}, {22}, {23}},
       "5000 7S 8S 20 21 22 23", 0, 0, {}, 5},
      {"a run back moves the stream there", {{5000}, {5001}, {7}, {8}, {9}, {10}, {11}},
       "5000 5001 7 8 9 10 11", 0, 0, {}, 3},
      {"a run ahead moves the stream on after a gap", {{5000}, {5}, {7000}, {7001}, {7002}, {7003}, {5001}},
       "5000 5S 7000 7001 7002 7003 5001S", 0, 0, {}, 5},
      {"a run given up at the idle time", {{1, 0}, {3000, 0}, {3001, 0}, {FLUSH, 2500}, {2, 2600}},
       "1 3000S 3001S 2", 0, 0, {}, 2},
      {"a restart starts the stream at whatever comes next", {{1}, {3}, {RESTART}, {H}, {900}, {901}},
       "1 3 H 900R 901", 0, 0},
      {"before the first datagram", {{2}, {1}, {3}}, "2 1E 3", 1, 0},
      {"a lost datagram is given up with everything behind it in order",
       {{1}, {3}, {4}, {H}, {5}, {FLUSH}, {6}}, "1 3 4 H 5 6", 0, 0},
  };
  // Each row must match the release string and all three tallies; SCOPED_TRACE names the row that
  // fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reordered = 0, duplicates = 0, strays = 0;
    EXPECT_EQ(run(c, reordered, duplicates, strays), c.released);
    EXPECT_EQ(reordered, c.reordered);
    EXPECT_EQ(duplicates, c.duplicates);
    EXPECT_EQ(strays, c.strays);
  }
}

// Whatever arrives, every message leaves exactly once, and numbered ones that
// arrive within the window leave in sequence order.
TEST(ReorderWindow, EveryMessageLeavesOnceAndShuffledNumbersComeBackSorted) {
  // A 64-slot window holds a whole 16-number block, so every numbered message should leave
  // InSequence, never late or early.
  Window window({64, 2ms});
  std::vector<uint16_t> out;
  size_t unnumbered = 0;
  auto emit = [&](std::string&& m, Release how, uint16_t sequence) {
    if (how == Release::Unnumbered) {
      ++unnumbered;
      return;
    }
    EXPECT_EQ(how, Release::InSequence) << m;
    out.push_back(sequence);
  };
  const auto t = std::chrono::steady_clock::now();
  // Blocks of 16 numbers sent in a scrambled order, across the wrap, with an
  // unnumbered message after every block.
  std::vector<uint16_t> sent;
  // Starting at 65000, the 3200 numbers cross the wrap from 65535 to 0 after 536 of them.
  const uint16_t first = 65000;
  for (uint16_t block = 0; block < 200; ++block) {
    for (uint16_t k = 0; k < 16; ++k) {
      // Multiplying by 7, which shares no factor with 16, permutes 0 to 15, so each block holds
      // all 16 of its numbers, each once.
      const uint16_t scrambled = static_cast<uint16_t>((k * 7 + block) % 16);
      sent.push_back(static_cast<uint16_t>(first + block * 16 + scrambled));
    }
    for (size_t i = sent.size() - 16; i < sent.size(); ++i) {
      window.push(sent[i], std::to_string(sent[i]), t, emit);
    }
    // Pushed after the block's last number, when nothing in the block is still missing.
    window.push_unnumbered("H", t, emit);
  }
  window.flush(emit);
  ASSERT_EQ(out.size(), sent.size());
  // The expected number is cast back to 16 bits so that it wraps the same way.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<uint16_t>(first + i)) << i;
  EXPECT_EQ(unnumbered, 200u);
}

// Hostile numbering (shuffles, repeats, gaps, jumps back and forth, random
// numbers, idle flushes): every message still leaves exactly once and no
// more than the limit ever waits.
TEST(ReorderWindow, AnyNumberingLeavesEveryMessageOnceAndWaitsBounded) {
  // xorshift64 with a fixed seed, so every run sees the same arrivals.
  uint64_t state = 12345;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  Window window({16, 2ms});
  size_t pushed = 0, released = 0;
  auto emit = [&](std::string&&, Release, uint16_t) { ++released; };
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  uint16_t base = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t r = next();
    uint16_t sequence;
    // The low three bits pick the kind: 0 is random, 1 is up to 39 behind, 2 is up to 39 ahead,
    // and the other five values take the next in-order number.
    switch (r % 8) {
      case 0: sequence = static_cast<uint16_t>(r >> 16); break;                      // anything
      case 1: sequence = static_cast<uint16_t>(base - (r >> 16) % 40); break;       // behind
      case 2: sequence = static_cast<uint16_t>(base + (r >> 16) % 40); break;       // ahead
      default: sequence = base++; break;                                             // in order
    }
    // Arrivals come 0 to 299 µs apart, so the 2 ms span is often crossed while numbers wait.
    t += std::chrono::microseconds((r >> 40) % 300);
    // When the top four bits are zero, the arrival is unnumbered, about one in 16. When the top
    // byte equals 1, the window flushes, about once in 256.
    if ((r >> 60) == 0) {
      window.push_unnumbered("H", t, emit);
    } else {
      window.push(sequence, "x", t, emit);
    }
    ++pushed;
    // The bound is the 16-slot window plus the strays that can be held aside, kStrayRun - 1 of
    // them.
    ASSERT_LE(window.waiting(), 16u + Window::kStrayRun - 1);
    if ((r >> 56) == 1) window.flush(emit);
  }
  window.flush(emit);
  // Equal totals show that no message was dropped or released twice.
  EXPECT_EQ(released, pushed);
}
