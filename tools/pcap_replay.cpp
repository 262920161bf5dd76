/*
 * Reads classic pcap and pcapng captures through libpcap while keeping its own view of the bytes.
 * Source sits between the descriptor and libpcap through an unbuffered fopencookie stream: it
 * counts every byte libpcap takes and copies each record's 16-byte header, so open() can sniff the
 * magic number first and next() can check header fields and name byte offsets in errors. next()
 * then strips Ethernet, Linux cooked or raw framing down to an unfragmented IPv4 UDP payload.
 * PassClock and scaled_ns turn capture times into paced offsets. LoopContinuation learns sequence,
 * frame and ramp-time spans in pass 0 and shifts later passes by them, with end_pass called
 * between passes.
 */
#include "pcap_replay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <pcap/pcap.h>

#include "nimbar_receiver/sensor_packet.hpp"

namespace tamsio::tools::pcap {

namespace {

constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kMagicNano = 0xa1b23c4d;
constexpr uint32_t kMagicPcapng = 0x0a0d0d0a;  // a section header block, in either byte order
// Classic pcap file header: the snapshot length sits at byte 16 and the link type at byte 20.
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;
// Beyond this any offset is capped: about 31 years, well inside a clock's range.
constexpr int64_t kLongestWaitNs = 1'000'000'000'000'000'000;

// An unaligned 4-byte read in host order, byte-swapped when the file was written in the other
// order; the magic number itself is read unswapped to find that order.
uint32_t pcap_u32(const uint8_t* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// On overflow the result sticks at INT64_MAX, so an elapsed sum that only grows cannot wrap
// negative.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

uint64_t le_read(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // Little-endian, n at most 8: bytes 01 02 read with n=2 give 0x0201.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void le_write(uint8_t* p, size_t n, uint64_t v) {
  // Keeps only the low n bytes of v: 0x10002 written with n=2 stores 02 00.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds `offset` to the 96-bit ramp time at `p` (low 64 bits, then high 32).
void advance_ramp_time(uint8_t* p, unsigned __int128 offset) {
  unsigned __int128 t = (static_cast<unsigned __int128>(le_read(p + 8, 4)) << 64) | le_read(p, 8);
  // The carry crosses into the high word: a low word of all ones, high 0, plus 1 gives low 0, high
  // 1. Bits above 96 are dropped by the mask below.
  t += offset;
  le_write(p, 8, static_cast<uint64_t>(t));
  le_write(p + 8, 4, static_cast<uint64_t>(t >> 64) & 0xffffffffu);
}

}  // namespace

// The file beneath libpcap: read from the descriptor in large blocks, handed
// to libpcap through an unbuffered stdio stream, so that the bytes libpcap has
// taken are counted exactly and the 16 bytes of each record header can be kept.
// A read that a signal interrupts ends when `interrupted` says so.
struct CaptureReader::Source {
  int fd = -1;
  Interrupted interrupted;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
  // The bytes held but not yet handed to libpcap are buffer[begin, end).
  size_t begin = 0, end = 0;
  uint64_t delivered = 0;   // bytes handed on
  uint64_t read_total = 0;  // bytes read from the file
  bool eof = false;
  bool stopped = false;     // interrupted
  int error = 0;
  std::array<uint8_t, kRecordHeaderSize> head{};
  // Equal to the size means nothing is being collected; next() sets it to 0, so the next 16 bytes
  // libpcap takes, its record header, are copied into head.
  size_t head_fill = kRecordHeaderSize;

  ~Source() {
    if (fd >= 0) ::close(fd);
  }

  // Reads more bytes behind those held; false at the end, on an error or when interrupted.
  bool fill() {
    // An empty buffer rewinds to its start. A full one returns true without reading, since take()
    // drains it first.
    if (begin == end) begin = end = 0;
    if (end == buffer.size()) return true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
      if (n > 0) {
        end += static_cast<size_t>(n);
        read_total += static_cast<uint64_t>(n);
        return true;
      }
      if (n == 0) {
        eof = true;
        return false;
      }
      // A signal interrupted the read: give up only when the callback says so, otherwise retry.
      if (errno == EINTR) {
        if (interrupted && interrupted()) {
          stopped = true;
          return false;
        }
        continue;
      }
      error = errno;
      return false;
    }
  }

  ssize_t take(char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (begin == end && !fill()) break;
      const size_t k = std::min(n - done, end - begin);
      std::memcpy(out + done, buffer.data() + begin, k);
      if (head_fill < head.size()) {
        const size_t h = std::min(head.size() - head_fill, k);
        std::memcpy(head.data() + head_fill, buffer.data() + begin, h);
        head_fill += h;
      }
      begin += k;
      done += k;
    }
    delivered += done;
    // A short count comes only from a failed fill. -1 is returned only when nothing was copied, so
    // bytes read before an error still reach libpcap; 0 at the end of the file reads as EOF to
    // stdio.
    if (done == 0 && (stopped || error)) return -1;
    return static_cast<ssize_t>(done);
  }

  static ssize_t cookie_read(void* self, char* out, size_t n) { return static_cast<Source*>(self)->take(out, n); }
};

Result<std::unique_ptr<CaptureReader>> CaptureReader::open(const std::string& path, std::optional<uint16_t> only_port,
                                                           Interrupted interrupted) {
  std::unique_ptr<CaptureReader> r(new CaptureReader());
  r->path_ = path;
  r->only_port_ = only_port;
  r->source_ = std::make_unique<Source>();
  Source& s = *r->source_;
  s.interrupted = std::move(interrupted);
  // A blocking open, so that a FIFO waits for its writer; a signal ends the wait.
  for (;;) {
    s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd >= 0) break;
    if (errno == EINTR) {
      if (s.interrupted && s.interrupted()) return Error("interrupted");
      continue;
    }
    return Error(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  }

  // The first bytes, checked before libpcap reads them so that what is not a
  // capture at all gets the same words whatever libpcap would say.
  while (s.end < kFileHeaderSize && s.fill()) {
  }
  // Interruption is checked before errors, and both before length, so a stopped wait never reads
  // as a short file.
  if (s.stopped) return Error("interrupted");
  if (s.error) return Error(fmt::format("{}: read failed: {}", path, std::strerror(s.error)));
  if (s.end < kFileHeaderSize) {
    // For example, a 10-byte file is reported as 10 bytes.
    return Error(fmt::format("{}: not a pcap file: {} bytes, shorter than the 24-byte file header", path, s.end));
  }
  const uint8_t* b = s.buffer.data();
  // The sniffed bytes stay in the buffer with begin untouched, so libpcap later reads the same
  // header again.
  const uint32_t magic = pcap_u32(b, false);
  uint32_t link_in_file = 0;
  if (magic == kMagicPcapng) {
    r->pcapng_ = true;
  } else if (magic == kMagicMicro || magic == kMagicNano) {
    r->nano_ = magic == kMagicNano;
  } else if (__builtin_bswap32(magic) == kMagicMicro || __builtin_bswap32(magic) == kMagicNano) {
    r->swapped_ = true;
    r->nano_ = __builtin_bswap32(magic) == kMagicNano;
  } else {
    return Error(fmt::format("{}: not a pcap file (magic number 0x{:08x} at byte 0)", path, magic));
  }
  if (!r->pcapng_) {
    // Only the low 28 bits are the link type; the pcap format uses the top four for other flags.
    link_in_file = pcap_u32(b + 20, r->swapped_) & 0x0fffffff;
    r->snaplen_ = pcap_u32(b + 16, r->swapped_);
    // Classic records start right after the file header; next() advances this by each record's
    // stated length.
    r->offset_ = kFileHeaderSize;
  }

  std::FILE* file = ::fopencookie(&s, "r", cookie_io_functions_t{&Source::cookie_read, nullptr, nullptr, nullptr});
  if (!file) return Error(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  // Unbuffered, so each libpcap read goes straight to take(), keeping delivered and head exact.
  // The cookie has no close function, so fclose leaves the descriptor to Source.
  std::setvbuf(file, nullptr, _IONBF, 0);
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  // Nanosecond precision makes libpcap put nanoseconds in tv_usec for microsecond files as well,
  // which next() relies on.
  pcap_t* p = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (!p) {
    std::fclose(file);
    if (s.stopped) return Error("interrupted");
    return Error(fmt::format("{}: {}", path, errbuf));
  }
  r->pcap_ = p;  // owns `file` from here on

  r->link_ = pcap_datalink(p);
  const int link = r->link_;
  // For pcapng the link type is that of the first interface; for classic pcap the error quotes the
  // header's own value.
  if (link != DLT_RAW && link != DLT_EN10MB && link != DLT_IPV4 && link != DLT_LINUX_SLL) {
    if (r->pcapng_) {
      const char* name = pcap_datalink_val_to_name(link);
      return Error(fmt::format(
          "{}: link type {} of the first interface is not supported (raw IPv4, Ethernet or Linux cooked)", path,
          name ? std::string(name) : std::to_string(link)));
    }
    return Error(fmt::format("{}: link type {} at byte 20 is not supported (raw IPv4, Ethernet or Linux cooked)",
                             path, link_in_file));
  }
  return r;
}

CaptureReader::~CaptureReader() {
  // The stream reads through Source, so it is closed here, before source_ is destroyed after this
  // body and closes the descriptor.
  if (pcap_) pcap_close(static_cast<pcap_t*>(pcap_));
}

// Why reading stopped at the record beginning at byte `at`: its header or its
// bytes run past the end of the file, or `reason`.
Error CaptureReader::damaged(uint64_t n, uint64_t at, const std::string& reason) const {
  const Source& s = *source_;
  // Only classic pcap at the end of the file can measure a shortfall; everything else reports
  // libpcap's reason.
  if (!pcapng_ && s.eof) {
    const uint64_t left = s.read_total > at ? s.read_total - at : 0;
    // E.g. read_total 100 and at 90 leave 10 header bytes.
    if (left < kRecordHeaderSize) {
      return Error(fmt::format("{}: truncated: record {} at byte {} has {} of its 16 header bytes", path_, n, at, left));
    }
    const uint32_t incl = pcap_u32(s.head.data() + 8, swapped_);
    // E.g. at 24 with read_total 100: left is 76, so an incl of 80 needs 80 bytes but 60 remain.
    if (s.head_fill == kRecordHeaderSize && incl > left - kRecordHeaderSize) {
      return Error(fmt::format("{}: truncated: record {} at byte {} needs {} bytes, {} left", path_, n, at, incl,
                               left - kRecordHeaderSize));
    }
  }
  return Error(fmt::format("{}: damaged: record {} at byte {}: {}", path_, n, at, reason));
}

Result<bool> CaptureReader::next(ReplayRecord& out) {
  auto* p = static_cast<pcap_t*>(pcap_);
  Source& s = *source_;
  for (;;) {
    // pcapng uses the bytes handed to libpcap so far; classic pcap uses offset_, which advances by
    // each header's stated length.
    const uint64_t at = pcapng_ ? s.delivered : offset_;
    s.head_fill = 0;
    pcap_pkthdr* h = nullptr;
    const u_char* b = nullptr;
    const int got = pcap_next_ex(p, &h, &b);
    // Checked before the result, so an interrupted read reports "interrupted" rather than damage.
    if (s.stopped) return Error("interrupted");
    if (got == PCAP_ERROR_BREAK) return false;  // the end of the file
    // Counts damaged records too, so n names the failing one.
    const uint64_t n = record_++;
    if (got != 1) return damaged(n, at, pcap_geterr(p));

    if (!pcapng_) {
      // The header as the file states it (libpcap cuts a record longer than the snapshot length).
      const uint32_t fraction = pcap_u32(s.head.data() + 4, swapped_);
      const uint32_t incl = pcap_u32(s.head.data() + 8, swapped_);
      const uint32_t orig = pcap_u32(s.head.data() + 12, swapped_);
      offset_ += kRecordHeaderSize + incl;
      // E.g. a fraction of 1000000 in a microsecond file is refused.
      const uint32_t most = nano_ ? 999'999'999 : 999'999;
      if (fraction > most) {
        return damaged(n, at, fmt::format("fraction of a second {} is above {}", fraction, most));
      }
      if (incl > snaplen_) {
        return damaged(n, at, fmt::format("captured length {} is above the snapshot length {}", incl, snaplen_));
      }
      if (incl > orig) {
        return damaged(n, at, fmt::format("captured length {} is above the packet's length {}", incl, orig));
      }
    } else if (h->caplen > h->len) {
      return damaged(n, at, fmt::format("captured length {} is above the packet's length {}", h->caplen, h->len));
    }

    auto be16 = [&](size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); };
    const size_t end = h->caplen;
    size_t ipo = 0;
    // Ethernet carries its type at byte 12. One 802.1Q tag moves it to 16 and the IPv4 header to
    // 18. A tagged frame shorter than 18 keeps type 0x8100 and is skipped.
    if (link_ == DLT_EN10MB) {
      if (end < 14) { ++not_udp_; continue; }
      uint16_t type = be16(12);
      ipo = 14;
      if (type == 0x8100 && end >= 18) {
        type = be16(16);
        ipo = 18;
      }
      if (type != 0x0800) { ++not_udp_; continue; }
    } else if (link_ == DLT_LINUX_SLL) {
      // Linux cooked captures have a 16-byte header with the protocol at byte 14. Raw captures
      // leave ipo at 0.
      if (end < 16 || be16(14) != 0x0800) { ++not_udp_; continue; }
      ipo = 16;
    }
    // ipo never exceeds end here, given the length checks above.
    if (end - ipo < 20 || (b[ipo] >> 4) != 4) { ++not_udp_; continue; }
    const size_t ihl = static_cast<size_t>(b[ipo] & 15) * 4;
    // Any fragment is skipped, first or later: 0x3fff covers the more-fragments flag and the
    // offset but not don't-fragment. Protocol 17 is UDP, and there must be room for the IP header
    // plus the 8-byte UDP header.
    if (b[ipo + 9] != 17 || ihl < 20 || end - ipo < ihl + 8 || (be16(ipo + 6) & 0x3fff) != 0) {
      ++not_udp_;
      continue;
    }
    const size_t udpo = ipo + ihl;
    const size_t udp_len = be16(udpo + 4);
    if (only_port_ && be16(udpo + 2) != *only_port_) { ++not_udp_; continue; }
    // The UDP length includes its 8-byte header; a record cut by the snapshot length fails here
    // and is counted separately.
    if (udp_len < 8 || udp_len > end - udpo) { ++bad_udp_length_; continue; }
    // At nanosecond precision libpcap gives the fraction of the second in nanoseconds.
    const __int128 t = static_cast<__int128>(h->ts.tv_sec) * 1'000'000'000 + h->ts.tv_usec;
    // Times before the epoch become 0.
    out.time_ns = static_cast<int64_t>(std::clamp<__int128>(t, 0, std::numeric_limits<int64_t>::max()));
    // Points into libpcap's buffer, which the next pcap_next_ex reuses.
    out.payload = std::span<const uint8_t>(b + udpo + 8, udp_len - 8);
    return true;
  }
}

int64_t PassClock::offset(int64_t time_ns) {
  // Times 100, 150, 120, 200 give offsets 0, 50, 50, 130: the step back counts as zero, but the
  // next step is measured from 120.
  if (previous_ && time_ns > *previous_) elapsed_ = saturating_add(elapsed_, time_ns - *previous_);
  previous_ = time_ns;
  ++count_;
  return elapsed_;
}

int64_t PassClock::end_pass() {
  // The mean gap: 130 over 4 records is 130/3 = 43, so the period is 173. A single record gives 0.
  const int64_t gap = count_ > 1 ? elapsed_ / static_cast<int64_t>(count_ - 1) : 0;
  const int64_t period = saturating_add(elapsed_, gap);
  *this = PassClock();
  return period;
}

int64_t scaled_ns(int64_t ns, double rate) {
  const double v = static_cast<double>(ns) / rate;
  // The negated comparison also catches NaN and infinity, which are capped too. E.g. 2e9 at rate
  // 0.5 gives 4e9, and negative results become 0.
  if (!(v < static_cast<double>(kLongestWaitNs))) return kLongestWaitNs;
  return v < 0 ? 0 : static_cast<int64_t>(v);
}

void LoopContinuation::apply(std::span<uint8_t> d) {
  using namespace tamsio::nimbar;
  // Only opcodes 1 to 6 are touched, indexing the seven-entry arrays directly; short datagrams
  // pass unchanged.
  if (d.size() < kMinPacketSize || d[0] < 1 || d[0] > 6) return;
  const uint8_t op = d[0];
  // Ramp times and frame counters are rewritten only for datagrams of exactly the expected size;
  // other opcodes get only the sequence number.
  const bool peaks = op == kOpcodeDsp && d.size() == kPeaksPacketSize;
  const bool health = op == kOpcodeHealth && d.size() == kHealthPacketSize;
  constexpr size_t kFrameAt = kPacketHeaderSize + offsetof(HealthRecord, frame);
  constexpr size_t kHealthRampAt = kPacketHeaderSize + offsetof(HealthRecord, peaks);
  if (pass_ == 0) {
    sequence_[op].see(le_read(d.data() + 1, 2));
    if (health) frame_.see(le_read(d.data() + kFrameAt, 8));
    return;
  }
  // Sequence numbers wrap at 16 bits: 65530 plus an offset of 10 gives 4.
  le_write(d.data() + 1, 2, (le_read(d.data() + 1, 2) + sequence_offset_[op]) & 0xffff);
  if (peaks) advance_ramp_time(d.data() + kPacketHeaderSize, time_offset_);
  if (health) {
    le_write(d.data() + kFrameAt, 8, le_read(d.data() + kFrameAt, 8) + frame_offset_);
    advance_ramp_time(d.data() + kHealthRampAt, time_offset_);
  }
}

void LoopContinuation::end_pass(int64_t period_ns) {
  if (pass_ == 0) {
    for (size_t op = 0; op < 7; ++op) {
      if (sequence_[op].first) {
        // Uses the last value seen, not the largest: first 0 and last 99 give 100, so pass 1
        // starts at 100.
        sequence_advance_[op] = static_cast<uint16_t>(*sequence_[op].last - *sequence_[op].first + 1);
      }
    }
    if (frame_.first) frame_advance_ = *frame_.last - *frame_.first + 1;
  }
  // Runs after every pass, pass 0 included, so pass k is shifted by k advances and k periods.
  for (size_t op = 0; op < 7; ++op) sequence_offset_[op] = static_cast<uint16_t>(sequence_offset_[op] + sequence_advance_[op]);
  frame_offset_ += frame_advance_;
  // A negative period adds nothing.
  time_offset_ += static_cast<unsigned __int128>(std::max<int64_t>(period_ns, 0));
  ++pass_;
}

}  // namespace tamsio::tools::pcap
