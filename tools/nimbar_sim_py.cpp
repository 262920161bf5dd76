// `nimbar_sim`: the simulated sensor's datagram stream for Python tests,
// generated in memory without a process or a socket.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <vector>

#include "nimbar_sim/sensor_stream.hpp"

namespace py = pybind11;
using namespace tamsio::nimbar_sim;

namespace {

// Copies the settings into a StreamConfig and lets SensorStream::create judge them as a whole. It
// then calls next_frame `frames` times and finish once, all into one growing vector, and returns
// that vector as a list of bytes together with the stream's counts as a dict. With frames=0 only
// what finish appends is returned.
py::tuple stream(uint64_t frames, const std::string& scene, double range, double velocity, double background,
                 double snr, uint16_t nme, uint16_t peaks_per_frame, const std::vector<unsigned>& real_only_channels,
                 uint64_t first_frame, uint8_t first_mirror_dir, uint16_t first_sequence, uint64_t start_time_ns,
                 uint64_t seed, double loss, double duplicate, double reorder, double corrupt, double truncate,
                 const std::vector<uint64_t>& lost_heartbeats, std::optional<uint64_t> restart_at,
                 uint64_t restart_frame, uint32_t reorder_distance, bool reorder_across_heartbeats) {
  StreamConfig c;
  c.scene.name = scene;
  c.scene.range_m = range;
  c.scene.velocity_mps = velocity;
  c.scene.background_m = background;
  c.snr = snr;
  c.peaks.nme = nme;
  c.scan.peaks_per_frame = peaks_per_frame;
  // Each listed channel has its IQ flag cleared. The bound is checked before indexing iq_mask, so
  // a channel of 8 or above raises ValueError, and a repeated channel just clears the same flag
  // again.
  for (unsigned ch : real_only_channels) {
    if (ch >= 8) throw py::value_error("real_only_channels holds channels 0 to 7");
    c.scan.iq_mask[ch] = false;
  }
  c.first_frame = first_frame;
  c.first_mirror_dir = first_mirror_dir;
  c.first_sequence = first_sequence;
  c.start_time_ns = start_time_ns;
  c.faults.seed = seed;
  c.faults.loss = loss;
  c.faults.duplicate = duplicate;
  c.faults.reorder = reorder;
  c.faults.reorder_distance = reorder_distance;
  c.faults.reorder_across_heartbeats = reorder_across_heartbeats;
  c.faults.corrupt = corrupt;
  c.faults.truncate = truncate;
  c.faults.lost_heartbeats.insert(lost_heartbeats.begin(), lost_heartbeats.end());
  c.restart_at = restart_at;
  c.restart_frame = restart_frame;

  auto s = SensorStream::create(c);
  // Settings the stream refuses reach Python as a ValueError carrying the error's whole chain,
  // before any datagram is made.
  if (!s) throw py::value_error(s.error().chain());
  std::vector<Datagram> out;
  {
    // Generation touches no Python object, so the GIL is released only for it. Building the list
    // and the bytes objects needs the GIL again, which is why that happens after this scope
    // closes.
    py::gil_scoped_release release;
    // Only a capacity guess: frames=2 with peaks_per_frame=6144 reserves 12289 entries. Faults
    // such as duplicates can push past that, and the vector simply grows.
    out.reserve(frames * peaks_per_frame + 1);
    for (uint64_t f = 0; f < frames; ++f) s->next_frame(out);
    // finish runs once, after the last frame, so whatever it appends follows every frame's
    // datagrams in the list.
    s->finish(out);
  }
  py::list datagrams(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Only out[i].size bytes are copied, so a datagram shorter than its buffer, such as a
    // truncated one, comes out as a shorter bytes object.
    datagrams[i] = py::bytes(reinterpret_cast<const char*>(out[i].bytes.data()), out[i].size);
  }
  // Read after finish, so the counts cover everything in the returned list, including what finish
  // appended.
  const StreamCounts& k = s->counts();
  py::dict counts;
  counts["frames"] = k.frames;
  counts["peaks_sent"] = k.peaks_sent;
  counts["heartbeats_sent"] = k.heartbeats_sent;
  counts["unrepresentable"] = k.unrepresentable;
  counts["peaks_lost"] = k.faults.peaks_lost;
  counts["heartbeats_lost"] = k.faults.heartbeats_lost;
  counts["duplicated"] = k.faults.duplicated;
  counts["reordered"] = k.faults.reordered;
  counts["corrupted"] = k.faults.corrupted;
  counts["truncated"] = k.faults.truncated;
  counts["restarts"] = k.faults.restarts;
  counts["truncated_unreadable"] = k.faults.truncated_unreadable;
  return py::make_tuple(datagrams, counts);
}

}  // namespace

PYBIND11_MODULE(nimbar_sim, m) {
  m.doc() = "The simulated Nimbar sensor's datagram stream, generated in memory for tests.";
  m.def("scene_names", [] {
    // Copied into a std::vector so that the stl caster hands Python a plain list.
    std::vector<std::string> names(scene_names().begin(), scene_names().end());
    return names;
  }, "Names of the built-in scenes.");
  m.attr("PEAKS_DATAGRAM_SIZE") = kPeaksDatagramSize;
  m.attr("HEARTBEAT_DATAGRAM_SIZE") = kHeartbeatDatagramSize;
  m.attr("RAMP_PERIOD_NS") = kRampPeriodNs;
  // Every argument after `frames` is keyword-only. The start_time_ns default is read from a
  // default-constructed StreamConfig, so it tracks the C++ default, and restart_at defaults to
  // None.
  m.def("stream", &stream,
        "Datagrams of `frames` frames, in the order they leave the sensor, as a list of bytes, and a\n"
        "dict of counts (frames, peaks_sent, heartbeats_sent, unrepresentable, peaks_lost,\n"
        "heartbeats_lost, duplicated, reordered, corrupted, truncated, restarts, truncated_unreadable:\n"
        "of the truncated, those cut below 3 bytes). Each frame is a\n"
        "heartbeat carrying ramp 0, then one peaks datagram per further ramp. Faults are drawn from\n"
        "`seed`; the fractions apply to peaks datagrams. Raises ValueError for invalid settings.",
        py::arg("frames") = 1, py::kw_only(), py::arg("scene") = "wall", py::arg("range") = 10.0,
        py::arg("velocity") = 2.0, py::arg("background") = 40.0, py::arg("snr") = 200.0,
        py::arg("nme") = 25600, py::arg("peaks_per_frame") = 6144,
        py::arg("real_only_channels") = std::vector<unsigned>{}, py::arg("first_frame") = 1,
        py::arg("first_mirror_dir") = 1, py::arg("first_sequence") = 0,
        py::arg("start_time_ns") = StreamConfig{}.start_time_ns, py::arg("seed") = 1, py::arg("loss") = 0.0,
        py::arg("duplicate") = 0.0, py::arg("reorder") = 0.0, py::arg("corrupt") = 0.0,
        py::arg("truncate") = 0.0, py::arg("lost_heartbeats") = std::vector<uint64_t>{},
        py::arg("restart_at") = py::none(), py::arg("restart_frame") = 0, py::arg("reorder_distance") = 1,
        py::arg("reorder_across_heartbeats") = false);
}
