// What tamsio-pcap needs apart from sockets: reading a capture record by record
// through libpcap (any file, a FIFO or a pipe; nothing held beyond one record),
// pacing its datagrams, continuing a looped capture as a sensor that kept
// running would, and stamping written records with times that never decrease.
// The fuzz target reads captures through the same reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tamsio::tools::pcap {

// The smallest and largest --rate besides 0 (as fast as possible).
inline constexpr double kMinRate = 1e-3;
inline constexpr double kMaxRate = 1e3;

// One UDP payload of a capture and its capture time.
struct ReplayRecord {
  int64_t time_ns = 0;
  std::span<const uint8_t> payload;  // valid until the next call to next()
};

// A pcap or pcapng file (microsecond or nanosecond timestamps, either byte
// order; raw IPv4, Ethernet or Linux cooked), read one record at a time.
// Records that are not UDP over IPv4, or not to `only_port`, are skipped and
// counted, and so are records whose UDP length does not fit their bytes;
// impossible record headers and damaged files are errors naming the record.
class CaptureReader {
 public:
  // Called while opening or reading waits; true ends the wait with an error.
  using Interrupted = std::function<bool()>;

  // Opens `path`. Opening a FIFO waits for its writer; a signal that makes
  // `interrupted` true ends that wait (and any read) with the error "interrupted".
  static Result<std::unique_ptr<CaptureReader>> open(const std::string& path, std::optional<uint16_t> only_port,
                                                     Interrupted interrupted = {});
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // The next UDP payload (true), the end of the file (false), or an error.
  Result<bool> next(ReplayRecord& out);

  uint64_t not_udp() const { return not_udp_; }             // not UDP over IPv4, or not to the port
  uint64_t bad_udp_length() const { return bad_udp_length_; }  // UDP length beyond the record's bytes

  struct Source;  // the file beneath libpcap

 private:
  CaptureReader() = default;
  Error damaged(uint64_t n, uint64_t at, const std::string& reason) const;

  std::string path_;
  std::unique_ptr<Source> source_;
  void* pcap_ = nullptr;  // pcap_t
  int link_ = 0;
  bool pcapng_ = false;
  bool swapped_ = false;
  bool nano_ = false;
  uint32_t snaplen_ = 0;
  uint64_t record_ = 0;   // index of the next record
  uint64_t offset_ = 0;   // byte of the next record (classic pcap)
  std::optional<uint16_t> only_port_;
  uint64_t not_udp_ = 0;
  uint64_t bad_udp_length_ = 0;
};

// When each datagram of a pass is due, in nanoseconds after the pass began,
// at capture speed: the sum of the differences between consecutive capture
// times, a step back in time counting as zero, so a pass never runs backwards.
class PassClock {
 public:
  // The offset of a record with capture time `time_ns`, the pass's next.
  int64_t offset(int64_t time_ns);
  // How long the pass lasts up to where the next one starts: its span plus
  // one typical gap between datagrams. Starts a new pass.
  int64_t end_pass();

 private:
  std::optional<int64_t> previous_;
  int64_t elapsed_ = 0;
  uint64_t count_ = 0;
};

// Divides a capture-speed offset by `rate`, bounded so that any value converts
// to a clock duration (about 31 years at most).
int64_t scaled_ns(int64_t ns, double rate);

// Rewrites the sensor's datagrams of a looped capture so that each pass
// carries on from the one before: per-opcode sequence numbers, the frame
// heartbeat's frame counter and the ramp times continue where the pass before
// ended. The first pass is sent as it is and learns how far each advances.
class LoopContinuation {
 public:
  // Rewrites `datagram` for the current pass, in place (the first pass only
  // learns from it).
  void apply(std::span<uint8_t> datagram);
  // Ends a pass that lasted `period_ns` on the sensor's time line.
  void end_pass(int64_t period_ns);
  uint64_t pass() const { return pass_; }

 private:
  struct Span {
    std::optional<uint64_t> first, last;
    void see(uint64_t v) {
      if (!first) first = v;
      last = v;
    }
  };
  uint64_t pass_ = 0;
  Span sequence_[7];
  Span frame_;
  uint16_t sequence_advance_[7] = {};  // per pass, learnt in the first
  uint64_t frame_advance_ = 0;
  uint16_t sequence_offset_[7] = {};   // added in the current pass
  uint64_t frame_offset_ = 0;
  unsigned __int128 time_offset_ = 0;
};

// Capture times as written: each at least the one before, so a file never
// goes back in time even when the clock's readings do.
class NonDecreasingStamp {
 public:
  int64_t operator()(int64_t time_ns) {
    if (last_ && time_ns < *last_) return *last_;
    last_ = time_ns;
    return time_ns;
  }

 private:
  std::optional<int64_t> last_;
};

}  // namespace tamsio::tools::pcap
