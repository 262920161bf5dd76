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
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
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
#include "pcap_replay.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tamsio::udp::UdpReceiver;
using tamsio::udp::UdpSender;
namespace pcap_io = tamsio::tools::pcap;

namespace {

constexpr const char* kUsage = R"(Usage: tamsio-pcap capture OUT.pcap [options]
       tamsio-pcap replay IN.pcap [options]

capture: writes every datagram sent to a multicast group to a pcap file
(nanosecond arrival times, raw IPv4 link type; tcpdump and Wireshark open it).
Ends on Ctrl+C, after --seconds, --datagrams or --idle; the file appears under
its name only once it is complete, and missing folders are created. A device,
FIFO, socket or link at OUT is never replaced; an existing file only with --force.
  --force             replace OUT when it is an existing file
  --group ADDR        multicast group (default 239.255.42.1)
  --port N            UDP port, 1 to 65535 (default 5678)
  --interface ADDR    local interface to join on (default 127.0.0.1)
  --seconds S         stop after S seconds
  --datagrams N       stop after N datagrams
  --idle S            stop once nothing has arrived for S seconds after the
                      first datagram

replay: sends the UDP payloads of a pcap file, in order, to a multicast group.
A damaged record ends it with status 2, once the datagrams before it are sent.
  --group ADDR        multicast group (default 239.255.42.1)
  --port N            UDP port, 1 to 65535 (default 5678)
  --bind ADDR         local address to send from (default 127.0.0.1)
  --ttl N             multicast time to live (default 1)
  --rate X            pace as recorded times X, from 0.001 to 1000 (default 1);
                      0 sends as fast as possible
  --loop              start over at the end, until Ctrl+C or --seconds; each
                      pass carries on the sensor's sequence numbers, frame
                      counters and ramp times from the pass before
  --as-recorded       with --loop, send every pass's bytes as recorded
  --seconds S         stop after S seconds
  --only-port N       send only datagrams whose UDP destination port was N

  -h, --help          show this text
  --version           print the version and exit
)";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char* g_command = "tamsio-pcap";
std::string g_pending_temp;           // the temporary file being written, removed when the program fails
std::vector<fs::path> g_made_folders;  // folders this run created, deepest first, removed when it fails

// Undoes what a failed run made: its temporary file, then the folders it created (while empty).
void remove_partial_output() {
  if (!g_pending_temp.empty()) std::remove(g_pending_temp.c_str());
  g_pending_temp.clear();
  for (const auto& folder : g_made_folders) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
  g_made_folders.clear();
}

// One line on standard error and exit status 2: bad arguments, addresses, files.
[[noreturn]] void fail(const std::string& message) {
  remove_partial_output();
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
  bool as_recorded = false;
  bool force = false;
  std::optional<uint16_t> only_port;
};

Options parse(int argc, char** argv) {
  Options o;
  tamsio::tools::CommandLine cl("tamsio-pcap", kUsage, [](const std::string& message) { fail(message); });
  using Value = const std::string&;
  // A number from `min` up to 1e9.
  auto number = [&cl](Value opt, Value v, double min) {
    const auto d = tamsio::tools::parse_double(v);
    if (d && *d >= min && *d <= 1e9) return *d;
    cl.fail(fmt::format("{} needs a number from {} up, got \"{}\"", opt, min, v));
  };
  auto port = [&cl](Value opt, Value v) {
    const auto n = tamsio::tools::parse_uint(v, 65535);
    if (!n || *n == 0) cl.fail(fmt::format("{} needs a port number from 1 to 65535, got \"{}\"", opt, v));
    return static_cast<uint16_t>(*n);
  };
  cl.operands()
      .flag("--loop", [&] { o.loop = true; })
      .flag("--as-recorded", [&] { o.as_recorded = true; })
      .flag("--force", [&] { o.force = true; })
      .option("--group", [&](Value, Value v) { o.group = v; })
      .option("--port", [&](Value opt, Value v) { o.port = port(opt, v); })
      .option("--interface", [&](Value, Value v) { o.interface = v; })
      .option("--bind", [&](Value, Value v) { o.bind = v; })
      .option("--ttl", [&](Value opt, Value v) { o.ttl = static_cast<uint32_t>(cl.whole(opt, v, 255)); })
      .option("--seconds", [&](Value opt, Value v) { o.seconds = number(opt, v, 0); })
      .option("--datagrams", [&](Value opt, Value v) { o.datagrams = cl.whole(opt, v, UINT64_MAX); })
      .option("--idle", [&](Value opt, Value v) { o.idle = number(opt, v, 0); })
      .option("--rate", [&](Value opt, Value v) {
        const auto d = tamsio::tools::parse_double(v);
        if (!d || !(*d == 0 || (*d >= pcap_io::kMinRate && *d <= pcap_io::kMaxRate))) {
          cl.fail(fmt::format("{} needs 0 or a number from {} to {}, got \"{}\"", opt, pcap_io::kMinRate, pcap_io::kMaxRate, v));
        }
        o.rate = *d;
      })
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

// Why `path` cannot be written over, or nothing when it can: a link, a folder,
// a device, FIFO or socket never; an existing file only with `force`.
std::optional<std::string> refusal(const std::string& path, bool force) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there: a folder missing (made later) or a file where one must be (refused then).
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return fmt::format("{}: {}", path, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fmt::format("{}: a symbolic link, which is never replaced", path);
  if (S_ISDIR(st.st_mode)) return fmt::format("{}: a folder, not a file", path);
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("{}: not a regular file (a FIFO, socket or device), which is never replaced", path);
  }
  if (!force) return fmt::format("{}: already exists (--force replaces it)", path);
  return std::nullopt;
}

// Creates `dir` and its missing parents, noting each one created for
// remove_partial_output(); fails naming `path` when a part is no folder.
void make_folders(const fs::path& dir, const std::string& path) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail(fmt::format("{}: {} is not a folder", path, at.string()));
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) fail(fmt::format("{}: {}: {}", path, at.string(), std::strerror(errno)));
    missing.push_back(at);  // or below a file, which the walk up finds
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      g_made_folders.insert(g_made_folders.begin(), *it);
    } else if (errno != EEXIST) {
      fail(fmt::format("{}: cannot create folder {}: {}", path, it->string(), std::strerror(errno)));
    }
  }
}

// A pcap file of raw IPv4 packets with nanosecond timestamps, written through
// libpcap under a temporary name in its final folder (created when missing)
// and renamed into place by commit(); removed when the writer ends without
// commit(). What is at the final path is checked by refusal() before anything
// is made and again when renaming. The file header is written on construction.
class PcapWriter {
 public:
  PcapWriter(const std::string& final_path, bool force) : final_(final_path), force_(force) {
    const fs::path p(final_path);
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") fail(fmt::format("{}: a folder, not a file", final_path));
    if (auto refused = refusal(final_path, force_)) fail(*refused);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    make_folders(dir, final_path);
    temp_ = (dir / fmt::format(".{}.{}.part", name.string(), ::getpid())).string();
    // A new file only: never through whatever already has the temporary name.
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(fmt::format("{}: cannot write: {}", final_path, std::strerror(errno)));
    g_pending_temp = temp_;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      ::close(fd);
      fail(fmt::format("{}: cannot write: {}", final_path, std::strerror(errno)));
    }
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
    // What appeared at the final path while capturing is checked as at the start;
    // without --force the rename itself refuses to replace anything.
    if (auto refused = refusal(final_, force_)) fail(*refused);
    if (!rename_into_place()) {
      if (errno == EEXIST) fail(refusal(final_, force_).value_or(fmt::format("{}: already exists", final_)));
      fail(fmt::format("{}: cannot rename {} into place: {}", final_, temp_, std::strerror(errno)));
    }
    committed_ = true;
    g_pending_temp.clear();
    g_made_folders.clear();
  }

 private:
  // Renames the temporary file to the final name; without --force only when
  // nothing has that name (where the file system cannot refuse in the rename
  // itself, the check just made stands).
  bool rename_into_place() {
    if (!force_) {
      if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) == 0) return true;
      if (errno != EINVAL && errno != ENOSYS) return false;
    }
    return std::rename(temp_.c_str(), final_.c_str()) == 0;
  }

  // libpcap writes through stdio without reporting errors: ask the stream.
  void check_written(bool failed = false) {
    if (failed || std::ferror(file_)) fail(fmt::format("{}: write failed: {}", final_, std::strerror(errno)));
  }

  std::string final_;
  bool force_ = false;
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
        stamp(std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.calendar.time_since_epoch()).count());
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
  pcap_io::NonDecreasingStamp stamp;  // the kernel's times, never going back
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
  PcapWriter out(o.file, o.force);
  // Capture keeps every sender's datagrams: no source filter.
  auto rx = UdpReceiver::open(tamsio::udp::MulticastReceiverConfig{fmt::format("{}:{}", o.group, o.port), o.group,
                                                                   o.interface, std::nullopt});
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
    remove_partial_output();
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

int replay(const Options& o) {
  (void)ipv4_or_fail("group", o.group, true);
  (void)ipv4_or_fail("bind", o.bind, false);
  auto sender = UdpSender::open(tamsio::udp::MulticastSenderConfig{o.bind + ":0", fmt::format("{}:{}", o.group, o.port),
                                                                    o.ttl});
  if (!sender) fail(fmt::format("cannot send to {}:{} from {}: {}", o.group, o.port, o.bind, sender.error().chain()));

  const auto begin = Clock::now();
  const auto until = o.seconds ? std::optional(begin + std::chrono::nanoseconds(pcap_io::scaled_ns(
                                                          static_cast<int64_t>(*o.seconds * 1e9), 1.0)))
                               : std::nullopt;
  auto stopping = [&] { return g_stop || (until && Clock::now() >= *until); };
  uint64_t sent = 0, passes = 0, not_udp = 0, bad_udp = 0;
  pcap_io::LoopContinuation continuation;
  std::optional<std::string> damage;  // why reading stopped before the end of the file
  // Up to 64 datagrams sent in one call; each slot owns its bytes.
  std::vector<std::vector<uint8_t>> slots(64);
  std::vector<std::span<const std::byte>> batch;
  auto pass_start = Clock::now();
  for (;;) {
    const uint64_t sent_before = sent;
    auto opened = pcap_io::CaptureReader::open(o.file, o.only_port, [] { return g_stop != 0; });
    if (!opened) {
      if (g_stop) break;
      fail(opened.error().chain());
    }
    pcap_io::CaptureReader& reader = **opened;
    pcap_io::PassClock clock;
    auto due = [&](int64_t offset) { return pass_start + std::chrono::nanoseconds(pcap_io::scaled_ns(offset, o.rate)); };
    std::optional<std::pair<int64_t, size_t>> pending;  // the next datagram: its offset and slot 0
    pcap_io::ReplayRecord record;
    // The next datagram into `slot`, its offset; nothing at the end, on a stop
    // or at a damaged record (noted in `damage`, reported once what was read is sent).
    auto read_into = [&](size_t slot) -> std::optional<int64_t> {
      auto got = reader.next(record);
      if (!got) {
        if (!g_stop) damage = got.error().chain();
        return std::nullopt;
      }
      if (!*got) return std::nullopt;
      slots[slot].assign(record.payload.begin(), record.payload.end());
      if (o.loop && !o.as_recorded) continuation.apply(slots[slot]);
      return clock.offset(record.time_ns);
    };
    bool ended = false;  // the whole file was sent
    while (!stopping()) {
      if (!pending) {
        const auto offset = read_into(0);
        if (!offset) {
          ended = !g_stop && !damage;
          break;
        }
        pending.emplace(*offset, 0);
      }
      if (o.rate > 0) {
        const auto when = due(pending->first);
        while (!stopping() && Clock::now() < when) {
          std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(100)));
        }
        if (stopping()) break;
      }
      const auto horizon = Clock::now() + std::chrono::microseconds(500);
      batch.clear();
      batch.emplace_back(reinterpret_cast<const std::byte*>(slots[0].data()), slots[0].size());
      pending.reset();
      while (batch.size() < slots.size()) {
        const size_t slot = batch.size();
        const auto offset = read_into(slot);
        if (!offset) {
          ended = !g_stop && !damage;
          break;
        }
        if (o.rate > 0 && due(*offset) > horizon) {
          std::swap(slots[0], slots[slot]);
          pending.emplace(*offset, 0);
          break;
        }
        batch.emplace_back(reinterpret_cast<const std::byte*>(slots[slot].data()), slots[slot].size());
      }
      if (auto ok = sender->send_batch(batch); !ok) {
        std::fprintf(stderr, "%s: sending to %s:%d: %s\n", g_command, o.group.c_str(), o.port, ok.error().chain().c_str());
        return 1;
      }
      sent += batch.size();
      if (ended || damage) break;
    }
    not_udp = reader.not_udp();
    bad_udp = reader.bad_udp_length();
    if (!ended) break;
    ++passes;
    const int64_t period = clock.end_pass();
    continuation.end_pass(period);
    if (!o.loop || stopping() || sent == sent_before) break;
    pass_start = o.rate > 0 ? pass_start + std::chrono::nanoseconds(pcap_io::scaled_ns(period, o.rate)) : Clock::now();
  }

  if (damage) fail(fmt::format("{} ({} datagram{} before it sent)", *damage, sent, sent == 1 ? "" : "s"));
  std::string skipped;
  if (not_udp) skipped += fmt::format(", {} records not UDP over IPv4 skipped", not_udp);
  if (bad_udp) skipped += fmt::format(", {} records with a bad UDP length skipped", bad_udp);
  std::printf("%s: sent %llu datagrams from %s to %s:%d in %.2f s (%llu passes%s)\n", g_command,
              static_cast<unsigned long long>(sent), o.file.c_str(), o.group.c_str(), o.port,
              std::chrono::duration<double>(Clock::now() - begin).count(), static_cast<unsigned long long>(passes),
              skipped.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* name = std::getenv("TAMSIO_PCAP_NAME")) g_command = name;
  const Options o = parse(argc, argv);
  if (std::getenv("TAMSIO_LOG")) tamsio::log::init_from_env();  // quiet unless asked
  // Without SA_RESTART, so a signal also ends a wait in open() or read() (a FIFO without a writer).
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return o.command == "capture" ? capture(o) : replay(o);
}
