// Deterministic damage to a datagram stream, as a network or a sick sensor
// would do it, so that a receiver's counters can be checked against exact
// figures. Every peaks datagram draws from a seeded generator and suffers at
// most one fault; the same seed and stream always give the same damage.
// Heartbeats are lost only at the frames named; a sensor restart is the
// stream's business (sensor_stream.hpp) and only counted here.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/error.hpp"
#include "nimbar_sim/datagram.hpp"

namespace tamsio::nimbar_sim {

struct FaultConfig {
  uint64_t seed = 1;
  // Fractions of peaks datagrams, each within [0, 1], together at most 1.
  double loss = 0;       // never sent
  double duplicate = 0;  // sent twice in a row
  double reorder = 0;    // held back and sent after 1 to reorder_distance later peaks datagrams
  double corrupt = 0;    // opcode replaced by an invalid one (0 or 7 to 255)
  double truncate = 0;   // cut to 1 .. size-1 bytes
  std::set<uint64_t> lost_heartbeats;  // frame positions (0 = first frame of the run)
  // The most later peaks datagrams a reordered one goes out after (drawn
  // from 1 to this for each), within [1, 1024]. 1 swaps with the next.
  uint32_t reorder_distance = 1;
  // False: a heartbeat sends a held datagram out first, so nothing crosses a
  // frame's start. True: heartbeats pass it by.
  bool reorder_across_heartbeats = false;
};

Result<void> validate(const FaultConfig& faults);

struct FaultCounts {
  uint64_t peaks_lost = 0;
  uint64_t heartbeats_lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;  // datagrams that went out after their successor
  uint64_t corrupted = 0;
  uint64_t truncated = 0;
  uint64_t truncated_unreadable = 0;  // of the truncated: cut below 3 bytes, their sequence number gone
  uint64_t restarts = 0;

  bool operator==(const FaultCounts&) const = default;
};

class FaultInjector {
 public:
  explicit FaultInjector(const FaultConfig& faults);

  // Passes datagram `d` of frame position `frame` on to `out`, damaged or not.
  // One datagram at a time is held back; it goes out after its drawn number
  // of later peaks datagrams, or before a heartbeat unless reordering may
  // cross heartbeats.
  void apply(Datagram d, uint64_t frame, std::vector<Datagram>& out);
  // Releases a held datagram at the end of a stream.
  void flush(std::vector<Datagram>& out);

  FaultCounts& counts() { return counts_; }
  const FaultCounts& counts() const { return counts_; }

 private:
  uint64_t next();
  double uniform();

  FaultConfig config_;
  uint64_t state_;
  FaultCounts counts_;
  bool holding_ = false;
  Datagram held_;
  uint32_t hold_for_ = 0;  // later peaks datagrams still to go out before the held one
  uint32_t passed_ = 0;    // later peaks datagrams that went out before it so far
};

}  // namespace tamsio::nimbar_sim
