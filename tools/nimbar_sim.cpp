// nimbar-sim: a simulated Nimbar sensor on the local machine. Renders a
// built-in scene into the sensor's datagram stream (or into point groups),
// paces it at the sensor's speed or a multiple of it, optionally damages it
// in repeatable ways, and sends it to a multicast group from 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "nimbar_sim/point_groups.hpp"
#include "nimbar_sim/sensor_stream.hpp"
#include "tamsio_proto/point_group.hpp"
#include "udp_base/socket_address.hpp"
#include "udp_base/udp_sender.hpp"

#include "command_line.hpp"

using namespace tamsio::nimbar_sim;
using tamsio::PointGroup;
using tamsio::udp::UdpSender;
using Clock = std::chrono::steady_clock;
// Items whose due time falls within this window of the current time are sent together in one
// batch, so the sender wakes once per window instead of once per datagram. By the usage text's
// figure of one datagram per 16,384 ns, about 31 datagrams fall into one window at rate 1.
constexpr auto kBurst = std::chrono::microseconds(500);

namespace {

// A string literal with static storage, so it outlives the CommandLine built from it, as
// CommandLine's constructor requires; printed verbatim by -h or --help.
constexpr const char* kUsage = R"(Usage: nimbar-sim [options]

A simulated Nimbar sensor. Streams a built-in scene as the sensor's UDP
datagrams (a heartbeat carrying ramp 0 of each frame, then one peaks datagram
per ramp) to a multicast group on this machine, and prints a one-line summary
when it ends (after --frames or --seconds, or on Ctrl+C).

Scene:
  --scene NAME            wall, room or moving (default wall)
  --range M               wall: distance of the wall ahead; moving: the
                          target's starting range (default 10)
  --velocity MPS          moving: radial velocity of the target, positive
                          away from the sensor (default 2)
  --background M          moving: distance of the still wall behind the
                          target (default 40)
  --room-depth M          room: distance to the front wall (default 12)
  --room-width M          room: distance between the side walls (default 8)
  --room-height M         room: floor to ceiling (default 3)
  --sensor-height M       room: sensor above the floor (default 1.2)
  --snr X                 linear signal-to-noise ratio of every return
                          (default 200)
  --nme N                 noise mean estimate written on every peak, 1 to
                          65535 (default 25600)

Scan:
  --peaks-per-frame N     ramps per frame, even, 2 to 65534 (default 6144:
                          192 azimuth columns of 32 ramps, 100.7 ms a frame)
  --azimuth-fov DEG       azimuth swept per frame (default 60)
  --elevation-fov DEG     elevation field of view (default 22.5)
  --bandwidth HZ          chirp bandwidth (default 2e9)
  --real-only-channels L  comma-separated receive channels (0 to 7) whose
                          spectrum is real-only (default none)
  --first-frame N         frame counter of the first heartbeat (default 1)
  --start-time NS         sensor time of the first ramp, ns since the Unix
                          epoch (default now)

Output:
  --group ADDR            destination IPv4 address, normally a multicast
                          group (default 239.255.42.1)
  --port N                destination port (default 5678)
  --bind ADDR             local address to send from; multicast leaves
                          through this interface (default 127.0.0.1)
  --ttl N                 multicast time to live (default 1)
  --point-groups          send PointGroup messages (32 points each) of the
                          same scene instead of the sensor's raw datagrams

Pacing and length:
  --rate X                speed as a multiple of the sensor's (one datagram
                          per 16,384 ns); 0 sends as fast as possible
                          (default 1)
  --frames N              stop after N frames
  --seconds S             stop after S seconds of sending

Faults (repeatable for a given seed; fractions apply to peaks datagrams,
each of which suffers at most one fault, so they add up to at most 1):
  --seed N                seed of the fault generator (default 1)
  --loss F                fraction of peaks datagrams never sent
  --duplicate F           fraction sent twice in a row
  --reorder F             fraction held back and sent after the next peaks
                          datagram (or up to --reorder-distance later ones)
  --reorder-distance N    a held datagram goes out after 1 to N later peaks
                          datagrams, drawn for each (1 to 1024, default 1)
  --reorder-across-heartbeats
                          heartbeats pass a held datagram by (by default a
                          heartbeat sends it first, so no swap crosses a
                          frame's start)
  --corrupt F             fraction sent with an invalid opcode
  --truncate F            fraction cut short
  --lose-heartbeats L     comma-separated frame positions (0 = the first
                          frame sent) whose heartbeat is not sent
  --restart-at N          the sensor restarts before frame position N: its
                          frame counter goes back to --restart-frame and its
                          sequence numbers start again at 0
  --restart-frame N       frame counter after the restart (default 0)

  -h, --help              show this text
  --version               print the version and exit
)";

// Written only by on_signal, and read by the pacing and sending loops, which stop when it is set;
// volatile sig_atomic_t is the type a signal handler may write.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Defaults here match the usage text; `stream` carries the scene, scan, peaks and fault settings
// that parse fills through references.
struct Options {
  StreamConfig stream;
  std::string group = "239.255.42.1";
  uint16_t port = 5678;
  std::string bind = "127.0.0.1";
  int ttl = 1;
  double rate = 1.0;
  std::optional<uint64_t> frames;
  std::optional<double> seconds;
  bool point_groups = false;
};

// CommandLine's reporter: prints the refusal with a hint and exits with status 2 itself, before
// CommandLine::fail would.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "nimbar-sim: %s\nTry 'nimbar-sim --help'.\n", message.c_str());
  std::exit(2);
}

// Options apply in argv order, so a repeated option keeps its last value, except
// --real-only-channels and --lose-heartbeats, whose items accumulate.
Options parse(int argc, char** argv) {
  Options o;
  // Defaults the first ramp's sensor time to the wall clock before parsing, so --start-time can
  // replace it.
  o.stream.start_time_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto& sc = o.stream.scene;
  auto& scan = o.stream.scan;
  auto& f = o.stream.faults;
  // operands() is never called, so any argument that is not a flag is read as an option and its
  // following argument as that option's value, and an unknown name is refused.
  tamsio::tools::CommandLine cl("nimbar-sim", kUsage, [](const std::string& message) { usage_error(message); });
  using Value = const std::string&;
  // Setters that convert the value to the member's own type.
  auto number = [&cl](auto& target) {
    // decltype(target) is a reference, so remove_cvref_t gives the member's own type for the cast
    // from double.
    return [&cl, &target](Value opt, Value v) {
      target = static_cast<std::remove_cvref_t<decltype(target)>>(cl.number(opt, v));
    };
  };
  // cl.whole refuses values above `max` before the cast, so a narrow member such as the uint16_t
  // port (max 65535) receives only values it can hold.
  auto whole = [&cl](auto& target, uint64_t max) {
    return [&cl, &target, max](Value opt, Value v) {
      target = static_cast<std::remove_cvref_t<decltype(target)>>(cl.whole(opt, v, max));
    };
  };
  // Copies the text unchecked; the group address is checked later by open_sender.
  auto text = [](std::string& target) { return [&target](Value, Value v) { target = v; }; };
  cl.flag("--point-groups", [&] { o.point_groups = true; })
      .flag("--reorder-across-heartbeats", [&] { f.reorder_across_heartbeats = true; })
      .option("--scene", text(sc.name))
      .option("--range", number(sc.range_m))
      .option("--velocity", number(sc.velocity_mps))
      .option("--background", number(sc.background_m))
      .option("--room-depth", number(sc.room_depth_m))
      .option("--room-width", number(sc.room_width_m))
      .option("--room-height", number(sc.room_height_m))
      .option("--sensor-height", number(sc.sensor_height_m))
      .option("--snr", number(o.stream.snr))
      .option("--nme", whole(o.stream.peaks.nme, 65535))
      .option("--peaks-per-frame", whole(scan.peaks_per_frame, 65535))
      .option("--azimuth-fov", number(scan.azimuth_fov_deg))
      .option("--elevation-fov", number(scan.elevation_fov_deg))
      .option("--bandwidth", number(scan.bandwidth_hz))
      .option("--real-only-channels",
              [&](Value opt, Value v) {
                // whole_list caps each channel at 7 and skips empty items, so "1,,3" clears
                // channels 1 and 3.
                for (uint64_t ch : cl.whole_list(opt, v, 7)) scan.iq_mask[ch] = false;
              })
      .option("--first-frame", whole(o.stream.first_frame, UINT64_MAX))
      .option("--start-time", whole(o.stream.start_time_ns, UINT64_MAX))
      .option("--group", text(o.group))
      .option("--port", whole(o.port, 65535))
      .option("--bind", text(o.bind))
      .option("--ttl", whole(o.ttl, 255))
      .option("--rate",
              [&](Value opt, Value v) {
                o.rate = cl.number(opt, v);
                // Written as !(rate >= 0) so that NaN, which stod accepts, is refused along with
                // negatives; 0 means unpaced.
                if (!(o.rate >= 0) || o.rate > 1e6) cl.fail(fmt::format("--rate must be within [0, 1e6], got {}", v));
              })
      .option("--frames", [&](Value opt, Value v) { o.frames = cl.whole(opt, v, UINT64_MAX); })
      .option("--seconds",
              [&](Value opt, Value v) {
                o.seconds = cl.number(opt, v);
                // The same NaN rule; 0 seconds puts the deadline at the pacer's start, so nothing
                // is sent.
                if (!(*o.seconds >= 0)) cl.fail(fmt::format("--seconds must not be negative, got {}", v));
              })
      .option("--seed", whole(f.seed, UINT64_MAX))
      .option("--loss", number(f.loss))
      .option("--duplicate", number(f.duplicate))
      .option("--reorder", number(f.reorder))
      .option("--reorder-distance",
              [&](Value opt, Value v) {
                // The cap of 1024 comes from whole and zero is refused here, giving [1, 1024];
                // reorder_groups divides by this value with %, so zero must not reach it.
                f.reorder_distance = static_cast<uint32_t>(cl.whole(opt, v, 1024));
                if (f.reorder_distance == 0) {
                  cl.fail(fmt::format("--reorder-distance must be within [1, 1024], got {}", v));
                }
              })
      .option("--corrupt", number(f.corrupt))
      .option("--truncate", number(f.truncate))
      .option("--lose-heartbeats",
              [&](Value opt, Value v) {
                // A set, so a frame position given twice counts once.
                for (uint64_t n : cl.whole_list(opt, v, UINT64_MAX)) f.lost_heartbeats.insert(n);
              })
      .option("--restart-at", [&](Value opt, Value v) { o.stream.restart_at = cl.whole(opt, v, UINT64_MAX); })
      .option("--restart-frame", whole(o.stream.restart_frame, UINT64_MAX));
  cl.parse(argc, argv);
  return o;
}

// Sends items in sensor order, each no earlier than its sensor time divided
// by the rate, less a burst window: what falls due within the next 500 µs goes
// out at once, in one system call, and the sender sleeps in between.
class Pacer {
 public:
  // Due times are measured from construction, so the pacer is made just before sending begins.
  explicit Pacer(double rate) : rate_(rate), start_(Clock::now()) {}

  // Time at which sensor slot `slot` is due.
  Clock::time_point due(uint64_t slot) const {
    // Slot offset times kRampPeriodNs, divided by the rate in double and truncated to whole ns:
    // slot 1000 at rate 2 is due 500 × kRampPeriodNs ns after start. Only called when the rate is
    // nonzero.
    return start_ + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(slot) * kRampPeriodNs / rate_));
  }
  bool unpaced() const { return rate_ == 0; }
  Clock::time_point start() const { return start_; }

  // Sleeps until `when` (or a stop).
  static void wait_until(Clock::time_point when) {
    // Sleeps in steps of at most 100 ms, so a stop from a signal is seen within about 100 ms even
    // when `when` is far off.
    while (!g_stop && Clock::now() < when) {
      std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(100)));
    }
  }

 private:
  double rate_;
  Clock::time_point start_;
};

// A point group as it goes out: its sensor time slot and its message bytes.
struct EncodedGroup {
  // Counted in ramp periods since the Unix epoch; run_loop uses only its difference from the first
  // item's slot.
  uint64_t slot = 0;
  std::vector<uint8_t> bytes;
};

// --reorder for point groups: within each frame, a group picked with the
// given fraction goes out after the next 1 to `distance` groups (drawn for
// each), as a network may deliver them. Gives how many went out late.
uint64_t reorder_groups(std::vector<EncodedGroup>& groups, const FaultConfig& faults, uint64_t& state) {
  // Advances the caller's state, so the sequence continues across frames and repeats for the same
  // seed.
  auto next = [&state] {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  uint64_t reordered = 0;
  // Stops before the last group, which has nothing after it to be passed.
  for (size_t i = 0; i + 1 < groups.size();) {
    // The top 53 bits scaled by 2^-53 give u in [0, 1); the group is picked when u < reorder. Both
    // draws are taken at each examined position, picked or not.
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    const size_t later = 1 + static_cast<size_t>(next() % faults.reorder_distance);
    if (u >= faults.reorder) {
      ++i;
      continue;
    }
    // Clamped to the last group. rotate moves group i to `to` and shifts the groups between it
    // back by one: with i = 2 and later = 3, group 2 goes to 5 and groups 3 to 5 become 2 to 4.
    const size_t to = std::min(groups.size() - 1, i + later);
    std::rotate(groups.begin() + static_cast<std::ptrdiff_t>(i), groups.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                groups.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    ++reordered;
    // Resumes after the moved group, so no group is examined or moved twice.
    i = to + 1;
  }
  return reordered;
}

// Opens the sender: a multicast sender for a multicast group (interface and
// source address from --bind, time to live --ttl), a unicast one otherwise.
tamsio::Result<UdpSender> open_sender(const Options& o) {
  // Parsed only to tell a multicast group from a unicast address; a refused text ends the program
  // through main.
  auto group = tamsio::udp::parse_ipv4(o.group);
  if (!group) return tamsio::Error::wrap(fmt::format("Invalid group \"{}\"", o.group), std::move(group).error());
  // Port 0 lets the system choose the local port.
  const std::string bind = o.bind + ":0";
  const std::string destination = fmt::format("{}:{}", o.group, o.port);
  if (IN_MULTICAST(ntohl(group->s_addr))) {
    return UdpSender::open(tamsio::udp::MulticastSenderConfig{bind, destination, static_cast<uint32_t>(o.ttl)});
  }
  return UdpSender::open(tamsio::udp::UnicastSenderConfig{bind, destination});
}

// `items` counts every datagram or group sent; `frames` counts only frames sent in full.
struct Sent {
  uint64_t items = 0;
  uint64_t frames = 0;
};

// Returns 1 after reporting a frame or send failure and 0 otherwise; `end` is set only on the path
// that returns 0.
template <class Item, class NextFrame, class SlotOf, class BytesOf, class OnSent>
int run_loop(const Options& o, UdpSender& sender, NextFrame next_frame, SlotOf slot_of, BytesOf bytes_of,
             OnSent on_sent, Sent& sent, Clock::time_point& end) {
  Pacer pacer(o.rate);
  std::vector<Item> frame;
  std::vector<std::span<const std::byte>> batch;
  // Taken from the first item ever sent, so due times of later frames continue from the same
  // origin and pacing runs on across frame boundaries.
  std::optional<uint64_t> first_slot;
  std::optional<Clock::time_point> deadline;
  if (o.seconds) deadline = pacer.start() + std::chrono::nanoseconds(static_cast<int64_t>(*o.seconds * 1e9));
  auto past_deadline = [&](Clock::time_point now) { return deadline && now >= *deadline; };

  // Ends on a signal, once --frames frames are complete, or at the --seconds deadline.
  while (!g_stop && (!o.frames || sent.frames < *o.frames) && !past_deadline(Clock::now())) {
    frame.clear();
    if (auto ok = next_frame(frame); !ok) {
      std::fprintf(stderr, "nimbar-sim: %s\n", ok.error().chain().c_str());
      return 1;
    }
    size_t i = 0;
    while (i < frame.size() && !g_stop) {
      if (!first_slot) first_slot = slot_of(frame[i]);
      // Waits for the first unsent item to become due, then rechecks stop and deadline so nothing
      // leaves after either.
      if (!pacer.unpaced()) Pacer::wait_until(pacer.due(slot_of(frame[i]) - *first_slot));
      const auto now = Clock::now();
      if (g_stop || past_deadline(now)) break;
      // Everything already due, at least one item, at most 64 per system call.
      const size_t begin = i;
      batch.clear();
      // The item at i is already due after the wait, so each batch holds at least one item;
      // unpaced, up to 64 go at once.
      while (i < frame.size() && batch.size() < 64 &&
             (pacer.unpaced() || pacer.due(slot_of(frame[i]) - *first_slot) <= now + kBurst)) {
        // The spans point into `frame`, which is left untouched until send_batch returns.
        batch.push_back(std::as_bytes(bytes_of(frame[i])));
        ++i;
      }
      if (auto ok = sender.send_batch(batch); !ok) {
        std::fprintf(stderr, "nimbar-sim: %s\n", ok.error().chain().c_str());
        return 1;
      }
      // on_sent runs only after the batch was accepted, so the counts reflect sent items.
      for (size_t k = begin; k < i; ++k) on_sent(frame[k]);
      sent.items += batch.size();
    }
    // An interrupted frame is not counted and ends the run.
    if (i < frame.size()) break;
    ++sent.frames;
  }
  end = Clock::now();
  return 0;
}

}  // namespace

// Parsing comes first, so --help, --version and refused arguments exit before logging, signals or
// the socket are set up.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  tamsio::log::init_from_env();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  auto sender = open_sender(o);
  if (!sender) {
    std::fprintf(stderr, "nimbar-sim: %s\n", sender.error().chain().c_str());
    return 1;
  }
  Sent sent;
  Clock::time_point end;
  const auto begin = Clock::now();
  // Uses the `end` that run_loop sets, so it is read only after a run that returned 0.
  auto elapsed = [&] { return std::chrono::duration<double>(end - begin).count(); };

  if (o.point_groups) {
    auto stream = PointGroupStream::create(o.stream);
    if (!stream) {
      std::fprintf(stderr, "nimbar-sim: %s\n", stream.error().chain().c_str());
      // A stream configuration refused by create exits with 2, the status of a refused argument.
      return 2;
    }
    std::vector<PointGroup> groups;
    std::vector<EncodedGroup> frame;
    // Seeded from --seed, so the point-group reordering repeats for the same seed.
    uint64_t reorder_state = o.stream.faults.seed;
    uint64_t reordered = 0;
    const int rc = run_loop<EncodedGroup>(
        o, *sender,
        [&](std::vector<EncodedGroup>& out) -> tamsio::Result<void> {
          groups.clear();
          frame.clear();
          stream->next_frame(groups);
          for (const auto& g : groups) {
            auto bytes = tamsio::encode_point_group(g);
            if (!bytes) return std::move(bytes).error();
            // Slot of the group's first ramp since the Unix epoch; only differences count.
            const uint64_t slot = (static_cast<uint64_t>(g.header.timestamp_seconds) * 1'000'000'000ULL +
                                   static_cast<uint64_t>(g.header.timestamp_nanoseconds)) /
                                  kRampPeriodNs;
            frame.push_back({slot, std::move(*bytes)});
          }
          // Reorders within this frame's groups only, so no group crosses into another frame.
          if (o.stream.faults.reorder > 0) reordered += reorder_groups(frame, o.stream.faults, reorder_state);
          for (auto& g : frame) out.push_back(std::move(g));
          return {};
        },
        [](const EncodedGroup& g) { return g.slot; },
        [](const EncodedGroup& g) { return std::span<const uint8_t>(g.bytes); }, [](const EncodedGroup&) {}, sent,
        end);
    if (rc != 0) return rc;
    std::printf("nimbar-sim: sent %llu point groups in %llu frames, %.3f s\n",
                static_cast<unsigned long long>(sent.items), static_cast<unsigned long long>(sent.frames), elapsed());
    if (o.stream.faults.reorder > 0) {
      std::printf("nimbar-sim: %llu point groups reordered\n", static_cast<unsigned long long>(reordered));
    }
    return 0;
  }

  auto stream = SensorStream::create(o.stream);
  if (!stream) {
    std::fprintf(stderr, "nimbar-sim: %s\n", stream.error().chain().c_str());
    return 2;
  }
  uint64_t peaks = 0, heartbeats = 0;
  // Counts each datagram by kind; used after each sent batch and for the datagrams sent at the
  // end.
  auto count = [&](const Datagram& d) { ++(d.kind == DatagramKind::Heartbeat ? heartbeats : peaks); };
  const int rc = run_loop<Datagram>(
      o, *sender,
      [&](std::vector<Datagram>& out) -> tamsio::Result<void> {
        // SensorStream's next_frame gives no error, so this always reports success.
        stream->next_frame(out);
        return {};
      },
      [](const Datagram& d) { return d.slot; }, [](const Datagram& d) { return d.view(); }, count, sent, end);
  if (rc != 0) return rc;
  // A datagram held back for a swap at the very end goes out unswapped.
  std::vector<Datagram> rest;
  // Leftovers go out unpaced, one per send; a failed send is skipped without a message and not
  // counted.
  stream->finish(rest);
  for (const auto& d : rest) {
    if (sender->send(std::as_bytes(d.view()))) {
      count(d);
      ++sent.items;
    }
  }
  const FaultCounts& f = stream->counts().faults;
  const double seconds = elapsed();
  // The sensor time the sent datagrams would have taken; divided by the wall time it gives the
  // achieved multiple, for example about 2 at --rate 2.
  const double sensor_seconds = static_cast<double>(sent.items) * kRampPeriodNs * 1e-9;
  std::printf(
      "nimbar-sim: sent %llu datagrams (%llu peaks, %llu heartbeats) in %llu frames, %.3f s (%.2fx sensor rate); "
      "faults: %llu lost, %llu heartbeats lost, %llu duplicated, %llu reordered, %llu corrupted, %llu truncated, "
      "%llu restarts; %llu truncated below 3 bytes\n",
      static_cast<unsigned long long>(sent.items), static_cast<unsigned long long>(peaks),
      static_cast<unsigned long long>(heartbeats), static_cast<unsigned long long>(sent.frames), seconds,
      seconds > 0 ? sensor_seconds / seconds : 0.0, static_cast<unsigned long long>(f.peaks_lost),
      static_cast<unsigned long long>(f.heartbeats_lost), static_cast<unsigned long long>(f.duplicated),
      static_cast<unsigned long long>(f.reordered), static_cast<unsigned long long>(f.corrupted),
      static_cast<unsigned long long>(f.truncated), static_cast<unsigned long long>(f.restarts),
      static_cast<unsigned long long>(f.truncated_unreadable));
  // Fault counts come from the stream, which applied them; this function only reports them.
  return 0;
}
