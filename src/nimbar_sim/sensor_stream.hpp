// The simulated sensor's datagram stream, generated in memory frame by frame.
//
// Per frame, in sensor order: the heartbeat (opcode 5) carries ramp 0 as its
// embedded peaks record, then the peaks datagrams (opcode 4) of ramps 1 to
// peaks_per_frame - 1, one datagram per 16,384 ns of sensor time. Ramp r of
// a frame is an up-ramp when r is even and the down-ramp of that pair when r
// is odd; see scan_geometry.hpp for where it points. The heartbeat's `frame`
// counts up by one per frame, `ramps` counts the sensor's ramps so far, and
// `mirror_dir` alternates per frame (1 forward, 0 reverse). Sequence numbers
// are counted per kind and wrap from 65535 to 0. A restart sets the frame
// counter back, starts both sequences at 0 and the mirror at its first
// direction; sensor time runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "nimbar_receiver/sensor_records.hpp"
#include "nimbar_sim/datagram.hpp"
#include "nimbar_sim/fault_injector.hpp"
#include "nimbar_sim/peak_synthesis.hpp"
#include "nimbar_sim/scan_geometry.hpp"
#include "nimbar_sim/scene.hpp"

namespace tamsio::nimbar_sim {

struct StreamConfig {
  SceneParams scene;
  ScanConfig scan;
  PeakSettings peaks;
  double snr = 200.0;                  // linear SNR of every return
  uint64_t first_frame = 1;            // the heartbeat's frame counter on the first frame
  uint8_t first_mirror_dir = 1;        // 1 forward, 0 reverse
  uint64_t start_time_ns = 1'767'225'600'000'000'000ULL;  // ramp 0 of the first frame
  uint16_t first_sequence = 0;         // of both kinds
  FaultConfig faults;
  std::optional<uint64_t> restart_at;  // frame position at which the sensor restarts
  uint64_t restart_frame = 0;          // frame counter after the restart
};

struct StreamCounts {
  uint64_t frames = 0;            // frames generated
  uint64_t peaks_sent = 0;        // peaks datagrams handed out (duplicates included)
  uint64_t heartbeats_sent = 0;
  uint64_t unrepresentable = 0;   // channel returns no beat frequency could carry (sent as no peak)
  FaultCounts faults;
};

// The pair of records of one up/down ramp pair.
struct RampPair {
  nimbar::PeaksRecord up;
  nimbar::PeaksRecord down;
};

class SensorStream {
 public:
  static Result<SensorStream> create(const StreamConfig& config);

  // Appends the datagrams of the next frame to `out`, after faults.
  void next_frame(std::vector<Datagram>& out);
  // Releases a datagram still held back for a swap; call once at the end.
  void finish(std::vector<Datagram>& out);

  const StreamCounts& counts() const;
  const StreamConfig& config() const { return config_; }
  // Datagrams of one undamaged frame.
  uint32_t datagrams_per_frame() const { return config_.scan.peaks_per_frame; }

  // The two records of the pair starting at even ramp `ramp_count`, for a
  // frame with this mirror direction whose ramp 0 is at `frame_time_ns`.
  RampPair render_pair(uint16_t ramp_count, uint8_t mirror_dir, uint64_t frame_time_ns);

  // What the scene puts on `channel` of the pair whose up-ramp is `up`.
  std::optional<SceneReturn> truth(const nimbar::PeaksRecord& up, unsigned channel) const;

  SensorStream(SensorStream&&) noexcept;
  SensorStream& operator=(SensorStream&&) noexcept;
  ~SensorStream();

 private:
  explicit SensorStream(const StreamConfig& config, std::unique_ptr<Scene> scene);
  void render_peaks(uint16_t ramp_count, uint8_t mirror_dir, uint64_t up_time_ns, RampPair& pair);
  bool render_channel(unsigned channel, double azimuth, double time_s, RampPair& pair);

  StreamConfig config_;
  std::unique_ptr<Scene> scene_;
  FaultInjector faults_;
  mutable StreamCounts counts_;
  uint64_t frame_position_ = 0;
  uint64_t frame_counter_;
  uint64_t sensor_ramps_ = 0;
  uint8_t mirror_dir_;
  uint16_t peaks_sequence_;
  uint16_t heartbeat_sequence_;
  // Rays along which the scene does not change see the same peaks in every
  // frame of a direction: those are rendered once per (direction, pair) and
  // reused; only the channels in `moving` are rendered again each time.
  struct CachedPeaks {
    bool filled = false;
    uint8_t moving = 0;           // bit c: channel c looks at something that moves
    uint8_t unrepresentable = 0;  // among the other channels
    nimbar::PeakEntry up[nimbar::kChannels];
    nimbar::PeakEntry down[nimbar::kChannels];
  };
  std::vector<CachedPeaks> cache_[2];
};

}  // namespace tamsio::nimbar_sim
