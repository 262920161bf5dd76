// tamsio-pcap: raw sensor datagrams to and from standard pcap files.
//
//   capture: joins the sensor's multicast group through the kit's UdpReceiver,
//            takes queued datagrams in bursts with the kernel's arrival times
//            and writes each as one pcap record (nanosecond timestamps,
//            LINKTYPE_RAW: a synthesised IPv4 and UDP header, then the payload).
//   replay:  reads a pcap or pcapng file (microsecond or nanosecond timestamps,
//            either byte order; raw IPv4, Ethernet or Linux cooked captures), and sends
//            every UDP payload through the kit's UdpSender to a multicast group
//            from 127.0.0.1, paced as recorded or at a multiple, once or looping.
//
// Files are written and read through libpcap; the IPv4 and UDP headers of a
// captured datagram are synthesised here.
//
// The `tamsio capture` and `tamsio replay` commands run this program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pcap/pcap.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "udp_base/burst_receive.hpp"
#include "udp_base/socket_address.hpp"
#include "udp_base/udp_receiver.hpp"
#include "udp_base/udp_sender.hpp"

#include "command_line.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tamsio::udp::UdpReceiver;
using tamsio::udp::UdpSender;

namespace {

constexpr const char* kUsage = R"(Usage: tamsio-pcap capture OUT.pcap [options]
       tamsio-pcap replay IN.pcap [options]

capture: writes every datagram sent to a multicast group to a pcap file
(nanosecond arrival times, raw IPv4 link type; tcpdump and Wireshark open it).
Ends on Ctrl+C, after --seconds, --datagrams or --idle; the file appears under
its name only once it is complete.
  --group ADDR        multicast group (default 239.255.42.1)
  --port N            UDP port (default 5678)
  --interface ADDR    local interface to join on (default 127.0.0.1)
  --seconds S         stop after S seconds
  --datagrams N       stop after N datagrams
  --idle S            stop once nothing has arrived for S seconds after the
                      first datagram

replay: sends the UDP payloads of a pcap file, in order, to a multicast group.
  --group ADDR        multicast group (default 239.255.42.1)
  --port N            UDP port (default 5678)
  --bind ADDR         local address to send from (default 127.0.0.1)
  --ttl N             multicast time to live (default 1)
  --rate X            pace as recorded times X (default 1); 0 sends as fast
                      as possible
  --loop              start over at the end, until Ctrl+C
  --only-port N       send only datagrams whose UDP destination port was N

  -h, --help          show this text
)";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char* g_command = "tamsio-pcap";
std::string g_pending_temp;  // the temporary file being written, removed when the program fails

// One line on standard error and exit status 2: bad arguments, addresses, files.
[[noreturn]] void fail(const std::string& message) {
  if (!g_pending_temp.empty()) std::remove(g_pending_temp.c_str());
  std::fprintf(stderr, "%s: %s\n", g_command, message.c_str());
  std::exit(2);
}

struct Options {
  std::string command;
  std::string file;
  std::string group = "239.255.42.1";
  uint16_t port = 5678;
  std::string interface = "127.0.0.1";
  std::string bind = "127.0.0.1";
  uint32_t ttl = 1;
  std::optional<double> seconds;
  std::optional<uint64_t> datagrams;
  std::optional<double> idle;
  double rate = 1.0;
  bool loop = false;
  std::optional<uint16_t> only_port;
};

Options parse(int argc, char** argv) {
  Options o;
  tamsio::tools::CommandLine cl(kUsage, [](const std::string& message) { fail(message); });
  using Value = const std::string&;
  // A number from `min` up to 1e9.
  auto number = [&cl](Value opt, Value v, double min) {
    const auto d = tamsio::tools::parse_double(v);
    if (d && *d >= min && *d <= 1e9) return *d;
    cl.fail(fmt::format("{} needs a number from {} up, got \"{}\"", opt, min, v));
  };
  auto port = [&cl](Value opt, Value v) { return static_cast<uint16_t>(cl.whole(opt, v, 65535)); };
  cl.operands()
      .flag("--loop", [&] { o.loop = true; })
      .option("--group", [&](Value, Value v) { o.group = v; })
      .option("--port", [&](Value opt, Value v) { o.port = port(opt, v); })
      .option("--interface", [&](Value, Value v) { o.interface = v; })
      .option("--bind", [&](Value, Value v) { o.bind = v; })
      .option("--ttl", [&](Value opt, Value v) { o.ttl = static_cast<uint32_t>(cl.whole(opt, v, 255)); })
      .option("--seconds", [&](Value opt, Value v) { o.seconds = number(opt, v, 0); })
      .option("--datagrams", [&](Value opt, Value v) { o.datagrams = cl.whole(opt, v, UINT64_MAX); })
      .option("--idle", [&](Value opt, Value v) { o.idle = number(opt, v, 0); })
      .option("--rate", [&](Value opt, Value v) { o.rate = number(opt, v, 0); })
      .option("--only-port", [&](Value opt, Value v) { o.only_port = port(opt, v); });
  const auto operands = cl.parse(argc, argv);
  if (operands.size() != 2 || (operands[0] != "capture" && operands[0] != "replay")) {
    fail("expected `capture OUT.pcap` or `replay IN.pcap` (see --help)");
  }
  o.command = operands[0];
  o.file = operands[1];
  return o;
}

in_addr ipv4_or_fail(std::string_view what, const std::string& text, bool multicast) {
  auto a = tamsio::udp::parse_ipv4(text);
  if (!a) fail(fmt::format("bad {} address \"{}\": {}", what, text, a.error().chain()));
  if (multicast && !IN_MULTICAST(ntohl(a->s_addr))) fail(fmt::format("{} \"{}\" is not an IPv4 multicast group", what, text));
  return *a;
}

// ---- pcap files ----------------------------------------------------------------------

constexpr int kSnapLen = 65535;
constexpr size_t kIpUdpHeaders = 28;

void put16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t ipv4_checksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A pcap file of raw IPv4 packets with nanosecond timestamps, written through
// libpcap under a temporary name in its final folder and renamed into place by
// commit(); removed when the writer ends without commit(). The file header is
// written on construction.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& final_path) : final_(final_path) {
    const fs::path p(final_path);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) fail(fmt::format("{}: folder {} does not exist", final_path, dir.string()));
    temp_ = (dir / fmt::format(".{}.{}.part", p.filename().string(), ::getpid())).string();
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) fail(fmt::format("{}: cannot write: {}", final_path, std::strerror(errno)));
    g_pending_temp = temp_;
    buffer_.resize(1 << 20);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    dead_ = pcap_open_dead_with_tstamp_precision(DLT_RAW, kSnapLen, PCAP_TSTAMP_PRECISION_NANO);
    if (!dead_) fail(fmt::format("{}: cannot write: libpcap refused a raw IPv4 capture", final_path));
    dumper_ = pcap_dump_fopen(dead_, file_);  // owns file_ from here on
    if (!dumper_) {
      std::fclose(file_);
      fail(fmt::format("{}: cannot write: {}", final_path, pcap_geterr(dead_)));
    }
    check_written();
  }
  ~PcapWriter() {
    if (dumper_) pcap_dump_close(dumper_);
    if (dead_) pcap_close(dead_);
    if (!committed_) std::remove(temp_.c_str());
    g_pending_temp.clear();
  }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // One packet: the IPv4 and UDP headers, then the payload, stamped `time_ns`
  // (nanoseconds since the Unix epoch).
  void write(int64_t time_ns, std::span<const uint8_t, kIpUdpHeaders> headers, std::span<const std::byte> payload) {
    packet_.resize(kIpUdpHeaders + payload.size());
    std::memcpy(packet_.data(), headers.data(), kIpUdpHeaders);
    std::memcpy(packet_.data() + kIpUdpHeaders, payload.data(), payload.size());
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(time_ns / 1'000'000'000);
    h.ts.tv_usec = static_cast<suseconds_t>(time_ns % 1'000'000'000);  // nanoseconds at this precision
    h.caplen = h.len = static_cast<uint32_t>(packet_.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, packet_.data());
    check_written();
  }

  void commit() {
    if (pcap_dump_flush(dumper_) != 0) check_written(true);
    check_written();
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
      fail(fmt::format("{}: cannot rename {} into place: {}", final_, temp_, std::strerror(errno)));
    }
    committed_ = true;
    g_pending_temp.clear();
  }

 private:
  // libpcap writes through stdio without reporting errors: ask the stream.
  void check_written(bool failed = false) {
    if (failed || std::ferror(file_)) fail(fmt::format("{}: write failed: {}", final_, std::strerror(errno)));
  }

  std::string final_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::vector<uint8_t> packet_;
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  bool committed_ = false;
};

// ---- capture -------------------------------------------------------------------------

struct CaptureCounts {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t truncated = 0;
};

// Writes what the socket delivers, through the kit's burst receive loop: one
// record per datagram, stamped with the kernel's arrival time, until a stop
// condition holds (checked before every drain and while the socket is idle).
struct CaptureHandler {
  CaptureHandler(const Options& options, PcapWriter& writer, in_addr source, in_addr group, CaptureCounts& c)
      : o(options), out(writer), counts(c), started(Clock::now()), report_at(started + std::chrono::seconds(1)),
        progress(::isatty(STDERR_FILENO) != 0) {
    uint8_t* ip = head.data();
    ip[0] = 0x45;  // version 4, 20-byte header
    ip[6] = 0x40;  // don't fragment
    ip[8] = 1;     // time to live
    ip[9] = 17;    // UDP
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &group, 4);
    put16be(ip + 20 + 2, o.port);
  }

  // True once the capture should end; reports progress on a terminal.
  bool done() {
    if (g_stop) return true;
    const auto now = Clock::now();
    if (o.seconds && now - started >= std::chrono::duration<double>(*o.seconds)) return true;
    if (o.datagrams && counts.datagrams >= *o.datagrams) return true;
    if (o.idle && last_arrival && now - *last_arrival >= std::chrono::duration<double>(*o.idle)) return true;
    if (progress && now >= report_at) {
      std::fprintf(stderr, "\r%s: %llu datagrams, %.1f MB, %.0f s", g_command,
                   static_cast<unsigned long long>(counts.datagrams), static_cast<double>(counts.bytes) / 1048576.0,
                   std::chrono::duration<double>(now - started).count());
      report_at += std::chrono::seconds(1);
    }
    return false;
  }

  bool datagram(std::span<const std::byte> bytes, bool truncated, tamsio::udp::ArrivalTime arrival) {
    const int64_t t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.calendar.time_since_epoch()).count();
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    uint8_t* ip = head.data();
    uint8_t* udp = ip + 20;
    put16be(ip + 2, static_cast<uint16_t>(kIpUdpHeaders + length));
    ip[10] = ip[11] = 0;
    put16be(ip + 10, ipv4_checksum(ip));
    put16be(udp + 4, static_cast<uint16_t>(8 + length));
    out.write(t, head, bytes);
    counts.bytes += length;
    ++counts.datagrams;
    if (truncated) ++counts.truncated;
    last_arrival = Clock::now();
    return true;
  }
  std::chrono::steady_clock::duration pause() const { return std::chrono::steady_clock::duration::zero(); }
  bool idle() { return !done(); }
  std::optional<std::chrono::steady_clock::duration> wait_limit() const { return std::chrono::milliseconds(50); }
  size_t room() {
    if (done()) return 0;
    return o.datagrams ? static_cast<size_t>(std::min<uint64_t>(SIZE_MAX, *o.datagrams - counts.datagrams))
                       : SIZE_MAX;
  }
  bool receive_failed(const tamsio::Error& error) const {
    throw std::runtime_error(fmt::format("receiving: {}", error.chain()));
  }

  const Options& o;
  PcapWriter& out;
  CaptureCounts& counts;
  const Clock::time_point started;
  std::optional<Clock::time_point> last_arrival;
  Clock::time_point report_at;
  const bool progress;
  std::array<uint8_t, kIpUdpHeaders> head{};
};

tamsio::rt::Task<void> capture_loop(const Options& o, UdpReceiver& rx, PcapWriter& out, in_addr source,
                                    in_addr group, CaptureCounts& counts) {
  CaptureHandler handler(o, out, source, group, counts);
  tamsio::udp::BurstPolicy policy;
  policy.slot_bytes = 65536;
  policy.burst = tamsio::udp::kMaxDatagramsPerCall;
  policy.yield_every = 1024;
  co_await tamsio::udp::burst_receive(rx, policy, handler);
  if (handler.progress) std::fputc('\n', stderr);
}

int capture(const Options& o) {
  const in_addr group = ipv4_or_fail("group", o.group, true);
  const in_addr iface = ipv4_or_fail("interface", o.interface, false);
  PcapWriter out(o.file);
  auto rx = UdpReceiver::open(tamsio::udp::MulticastReceiverConfig{fmt::format("{}:{}", o.group, o.port), o.group,
                                                                   o.interface});
  if (!rx) fail(fmt::format("cannot listen on {}:{} (interface {}): {}", o.group, o.port, o.interface,
                            rx.error().chain()));
  tamsio::rt::Runtime runtime(1);
  if (auto ok = rx->convert_to_async(runtime.executor()); !ok) fail(ok.error().chain());
  (void)rx->record_arrival_times();

  std::printf("%s: listening on %s:%d (interface %s), writing %s\n", g_command, o.group.c_str(), o.port,
              o.interface.c_str(), o.file.c_str());
  std::fflush(stdout);

  CaptureCounts counts;
  const auto started = Clock::now();
  try {
    runtime.block_on(capture_loop(o, *rx, out, iface, group, counts));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", g_command, e.what());
    return 1;
  }
  runtime.shutdown();
  out.commit();
  std::printf("%s: wrote %llu datagrams (%.1f MB) to %s in %.2f s%s\n", g_command,
              static_cast<unsigned long long>(counts.datagrams), static_cast<double>(counts.bytes) / 1048576.0,
              o.file.c_str(), std::chrono::duration<double>(Clock::now() - started).count(),
              counts.truncated ? fmt::format(", {} cut to 65536 bytes", counts.truncated).c_str() : "");
  return 0;
}

// ---- replay --------------------------------------------------------------------------

struct Record {
  int64_t time_ns;
  size_t offset;  // of the UDP payload in Capture::payloads
  size_t length;
};

// The UDP payloads of a capture, in file order, with their times.
struct Capture {
  std::vector<uint8_t> payloads;
  std::vector<Record> records;
  uint64_t skipped = 0;  // records that are not UDP over IPv4, or not to --only-port
};

constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kMagicNano = 0xa1b23c4d;
constexpr uint32_t kMagicPcapng = 0x0a0d0d0a;  // a section header block, in either byte order

uint32_t u32_from(const uint8_t* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// The first bytes of the file, checked before libpcap opens it so that what is
// not a capture at all gets the same words whatever libpcap would say.
struct FileStart {
  bool pcapng = false;
  bool swapped = false;   // a pcap file's byte order is not this machine's
  uint32_t link = 0;      // a pcap file's link type, as the file states it
  uint64_t size = 0;
};

FileStart check_file_start(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  std::array<uint8_t, 24> b{};
  const size_t got = std::fread(b.data(), 1, b.size(), f);
  const bool bad = std::ferror(f) != 0;
  std::error_code ec;
  FileStart start;
  start.size = fs::file_size(path, ec);
  std::fclose(f);
  if (bad || ec) fail(fmt::format("{}: read failed", path));
  if (got < 24) {
    fail(fmt::format("{}: not a pcap file: {} bytes, shorter than the 24-byte file header", path, got));
  }
  const uint32_t magic = u32_from(b.data(), false);
  if (magic == kMagicPcapng) {
    start.pcapng = true;
  } else if (magic == kMagicMicro || magic == kMagicNano) {
    start.link = u32_from(b.data() + 20, false) & 0x0fffffff;
  } else if (__builtin_bswap32(magic) == kMagicMicro || __builtin_bswap32(magic) == kMagicNano) {
    start.swapped = true;
    start.link = u32_from(b.data() + 20, true) & 0x0fffffff;
  } else {
    fail(fmt::format("{}: not a pcap file (magic number 0x{:08x} at byte 0)", path, magic));
  }
  return start;
}

// Why libpcap stopped at the record beginning at byte `at` of a pcap file: its
// header or its bytes run past the end of the file, or libpcap's own reason.
std::string damaged_record(const std::string& path, const FileStart& start, uint64_t n, uint64_t at,
                           const char* reason) {
  const uint64_t left = start.size > at ? start.size - at : 0;
  if (!start.pcapng && left < 16) {
    return fmt::format("{}: truncated: record {} at byte {} has {} of its 16 header bytes", path, n, at, left);
  }
  if (!start.pcapng) {
    std::array<uint8_t, 16> h{};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const bool read = f && std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fread(h.data(), 1, 16, f) == 16;
    if (f) std::fclose(f);
    const uint32_t incl = u32_from(h.data() + 8, start.swapped);
    if (read && incl > left - 16) {
      return fmt::format("{}: truncated: record {} at byte {} needs {} bytes, {} left", path, n, at, incl, left - 16);
    }
  }
  return fmt::format("{}: damaged: record {} at byte {}: {}", path, n, at, reason);
}

// Every UDP payload of the capture, in file order; fails on a damaged file.
Capture read_capture(const std::string& path, const Options& o) {
  const FileStart start = check_file_start(path);
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (!p) fail(fmt::format("{}: {}", path, errbuf));
  struct Closer {
    pcap_t* p;
    ~Closer() { pcap_close(p); }
  } closer{p};

  const int link = pcap_datalink(p);
  if (link != DLT_RAW && link != DLT_EN10MB && link != DLT_IPV4 && link != DLT_LINUX_SLL) {
    if (start.pcapng) {
      const char* name = pcap_datalink_val_to_name(link);
      fail(fmt::format("{}: link type {} of the first interface is not supported (raw IPv4, Ethernet or Linux cooked)",
                       path, name ? std::string(name) : std::to_string(link)));
    }
    fail(fmt::format("{}: link type {} at byte 20 is not supported (raw IPv4, Ethernet or Linux cooked)", path,
                     start.link));
  }

  Capture out;
  std::FILE* file = pcap_file(p);
  uint64_t n = 0;
  for (;; ++n) {
    const long at = std::ftell(file);
    pcap_pkthdr* h = nullptr;
    const u_char* b = nullptr;
    const int got = pcap_next_ex(p, &h, &b);
    if (got == PCAP_ERROR_BREAK) break;  // the end of the file
    if (got != 1) fail(damaged_record(path, start, n, static_cast<uint64_t>(at), pcap_geterr(p)));
    auto be16 = [&](size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); };
    const size_t incl = h->caplen;
    size_t ipo = 0;
    const size_t end = incl;
    if (link == DLT_EN10MB) {
      if (incl < 14) { ++out.skipped; continue; }
      uint16_t type = be16(12);
      ipo = 14;
      if (type == 0x8100 && incl >= 18) {
        type = be16(16);
        ipo = 18;
      }
      if (type != 0x0800) { ++out.skipped; continue; }
    } else if (link == DLT_LINUX_SLL) {
      if (incl < 16 || be16(14) != 0x0800) { ++out.skipped; continue; }
      ipo = 16;
    }
    if (end - ipo < 20 || (b[ipo] >> 4) != 4) { ++out.skipped; continue; }
    const size_t ihl = static_cast<size_t>(b[ipo] & 15) * 4;
    if (b[ipo + 9] != 17 || ihl < 20 || end - ipo < ihl + 8 || (be16(ipo + 6) & 0x3fff) != 0) { ++out.skipped; continue; }
    const size_t udpo = ipo + ihl;
    const size_t udp_len = be16(udpo + 4);
    if (o.only_port && be16(udpo + 2) != *o.only_port) { ++out.skipped; continue; }
    if (udp_len < 8 || udp_len > end - udpo) {
      fail(fmt::format("{}: truncated: record {} holds {} of its {} UDP bytes", path, n, end - udpo, udp_len));
    }
    // At nanosecond precision libpcap gives the fraction of the second in nanoseconds.
    const int64_t time_ns = static_cast<int64_t>(h->ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(h->ts.tv_usec);
    out.records.push_back({time_ns, out.payloads.size(), udp_len - 8});
    out.payloads.insert(out.payloads.end(), b + udpo + 8, b + udpo + udp_len);
  }
  return out;
}

int replay(const Options& o) {
  (void)ipv4_or_fail("group", o.group, true);
  (void)ipv4_or_fail("bind", o.bind, false);
  const Capture capture = read_capture(o.file, o);
  const auto& records = capture.records;
  auto sender = UdpSender::open(tamsio::udp::MulticastSenderConfig{o.bind + ":0", fmt::format("{}:{}", o.group, o.port),
                                                                    o.ttl});
  if (!sender) fail(fmt::format("cannot send to {}:{} from {}: {}", o.group, o.port, o.bind, sender.error().chain()));

  const auto begin = Clock::now();
  uint64_t sent = 0, passes = 0;
  std::vector<std::span<const std::byte>> batch;
  const int64_t first = records.empty() ? 0 : records.front().time_ns;
  // A loop's next pass starts one typical gap after the last datagram.
  const int64_t span = records.empty() ? 0 : records.back().time_ns - first;
  const int64_t gap = records.size() > 1 ? span / static_cast<int64_t>(records.size() - 1) : 0;
  auto pass_start = Clock::now();
  do {
    auto due = [&](const Record& r) {
      return pass_start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(r.time_ns - first) / o.rate));
    };
    size_t i = 0;
    while (i < records.size() && !g_stop) {
      if (o.rate > 0) {
        const auto when = due(records[i]);
        while (!g_stop && Clock::now() < when) {
          std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(100)));
        }
        if (g_stop) break;
      }
      const auto horizon = Clock::now() + std::chrono::microseconds(500);
      batch.clear();
      while (i < records.size() && batch.size() < 64 && (o.rate == 0 || due(records[i]) <= horizon)) {
        batch.emplace_back(reinterpret_cast<const std::byte*>(capture.payloads.data() + records[i].offset),
                           records[i].length);
        ++i;
      }
      if (auto ok = sender->send_batch(batch); !ok) {
        std::fprintf(stderr, "%s: sending to %s:%d: %s\n", g_command, o.group.c_str(), o.port, ok.error().chain().c_str());
        return 1;
      }
      sent += batch.size();
    }
    if (i == records.size()) ++passes;
    if (o.rate > 0) {
      pass_start += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(span + gap) / o.rate));
    } else {
      pass_start = Clock::now();
    }
  } while (o.loop && !g_stop && !records.empty());

  std::printf("%s: sent %llu datagrams from %s to %s:%d in %.2f s (%llu passes%s)\n", g_command,
              static_cast<unsigned long long>(sent), o.file.c_str(), o.group.c_str(), o.port,
              std::chrono::duration<double>(Clock::now() - begin).count(), static_cast<unsigned long long>(passes),
              capture.skipped ? fmt::format(", {} records not UDP over IPv4 skipped", capture.skipped).c_str() : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* name = std::getenv("TAMSIO_PCAP_NAME")) g_command = name;
  const Options o = parse(argc, argv);
  if (std::getenv("TAMSIO_LOG")) tamsio::log::init_from_env();  // quiet unless asked
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  return o.command == "capture" ? capture(o) : replay(o);
}
