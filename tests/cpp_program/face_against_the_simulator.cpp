// The C++ face as a program using the installed package sees it: frames from
// a simulated sensor on loopback (the caller starts it), their columns
// against their records, a split recording of them played back by index,
// by range-for and in order, and a refused path's exception text.
//
// Usage: face_against_the_simulator GROUP PORT OUT_DIR
// Prints one "ok: ..." line per step that holds, the frames it recorded in
// OUT_DIR/run.000.tmso and run.001.tmso, and returns the number of failed
// checks.
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tamsio_api.hpp"

namespace {

int failures = 0;

#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                    \
    }                                                                                \
  } while (0)

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Every column holds the field of each record, in frame order.
bool columns_match_records(const tamsio_api::Frame& f) {
  const auto points = f.points();
  if (points.size() != f.size() || f.x().size() != f.size() || f.drop_reason().size() != f.size()) return false;
  for (size_t i = 0; i < points.size(); ++i) {
    const TamsioFramePoint& p = points[i];
    if (!same_bits(f.x()[i], p.x) || !same_bits(f.y()[i], p.y) || !same_bits(f.z()[i], p.z) ||
        !same_bits(f.radial_vel()[i], p.radial_vel) || !same_bits(f.snr_linear()[i], p.snr_linear) ||
        !same_bits(f.calibrated_reflectance()[i], p.calibrated_reflectance) ||
        !same_bits(f.noise_mean_estimate()[i], p.noise_mean_estimate) ||
        !same_bits(f.min_ramp_snr()[i], p.min_ramp_snr) || f.nanosecs_since_frame()[i] != p.nanosecs_since_frame ||
        f.point_index()[i] != p.point_index || f.drop_reason()[i] != p.drop_reason ||
        f.azimuth_idx()[i] != tamsio_point_azimuth_idx(&p) || f.elevation_idx()[i] != tamsio_point_elevation_idx(&p)) {
      return false;
    }
  }
  return true;
}

bool same_frame(const tamsio_api::Frame& a, const tamsio_api::Frame& b) {
  if (a.frame_index() != b.frame_index() || a.timestamp_ns() != b.timestamp_ns() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const TamsioFramePoint &p = a[i], &q = b[i];
    if (p.point_index != q.point_index || p.drop_reason != q.drop_reason || !same_bits(p.x, q.x) ||
        !same_bits(p.radial_vel, q.radial_vel) || !same_bits(p.snr_linear, q.snr_linear) ||
        p.nanosecs_since_frame != q.nanosecs_since_frame) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s GROUP PORT OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string group = argv[1], port = argv[2], out = argv[3];
  using namespace std::chrono_literals;

  tamsio_api::NimbarConfig config;
  config.set_bind_addr(group + ":" + port).set_group_addr(group).set_interface_addr("127.0.0.1");
  tamsio_api::NimbarClient client(config);
  client.start();

  // Three frames; the first needs more than the client's first buffer, so it
  // comes through the size query and the retry.
  std::vector<tamsio_api::Frame> frames;
  for (tamsio_api::Frame& frame : client.frames(5s)) {
    frames.push_back(std::move(frame));
    if (frames.size() == 3) break;
  }
  client.stop();
  CHECK(frames.size() == 3);
  for (size_t i = 0; i < frames.size(); ++i) {
    CHECK(frames[i].size() > 0);
    CHECK(frames[i].valid_count() > 0);
    CHECK(frames[i].message().size() > 64 * 1024);
    CHECK(columns_match_records(frames[i]));
    if (i > 0) CHECK(frames[i].frame_index() > frames[i - 1].frame_index());
  }
  const NimbarClientStats stats = client.stats();
  CHECK(stats.frames_read == frames.size());
  CHECK(stats.peaks_received > 0);
  if (failures == 0) std::printf("ok: %zu frames of %zu points from the sensor\n", frames.size(), frames[0].size());

  // Recorded in two files, then read back three ways: the same frames.
  std::vector<std::string> paths;
  {
    tamsio_api::Recorder recorder(out + "/run.tmso", {.timestamp_filename = false, .frames_per_file = 2});
    for (const tamsio_api::Frame& frame : frames) recorder.record_frame(frame);
    CHECK(recorder.frames_recorded() == 3);
    paths = recorder.paths();
  }
  CHECK(paths.size() == 2);
  tamsio_api::Playback playback(paths);
  CHECK(playback.size() == frames.size());
  size_t i = 0;
  for (const tamsio_api::Frame& frame : playback) {
    CHECK(i < frames.size() && same_frame(frame, frames[i]));
    CHECK(same_frame(playback[static_cast<int64_t>(i)], frames[i]));
    CHECK(playback.timestamp_ns(static_cast<int64_t>(i)) == frames[i].timestamp_ns());
    ++i;
  }
  CHECK(i == frames.size());
  CHECK(same_frame(playback[-1], frames.back()));
  for (const tamsio_api::Frame& frame : frames) {
    const auto next = playback.next_frame();
    CHECK(next && same_frame(*next, frame));
  }
  CHECK(!playback.next_frame());
  if (failures == 0) std::printf("ok: recorded in %zu files and played back\n", paths.size());
  for (const tamsio_api::Frame& frame : frames) {
    std::printf("frame %u: %zu points, %zu valid, %lld ns\n", frame.frame_index(), frame.size(), frame.valid_count(),
                static_cast<long long>(frame.timestamp_ns()));
  }

  // A refused path: the exception carries the library's text.
  try {
    tamsio_api::Playback missing(out + "/missing.tmso");
    CHECK(!"no exception");
  } catch (const tamsio_api::Error& e) {
    CHECK(std::strcmp(e.what(), tamsio_last_error()) == 0);
    CHECK(std::strncmp(e.what(), "tamsio_playback_open_file: ", 27) == 0);
    std::printf("error: %s\n", e.what());
  }
  return failures;
}
