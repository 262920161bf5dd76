// NimbarReceiver: the first stage of the sensor pipeline. It owns the sensor's
// multicast socket and one receive task on the client's runtime that decodes
// datagrams, optionally mirrors them raw to a second group, stamps peaks with
// the host's receive time, puts peaks that overtook one another back into
// sequence order (a small window; heartbeats keep their place among them),
// checks the per-kind sequence numbers, records arrival timing, publishes the
// latest sensor status, and hands the messages to the pipeline in batches
// through a bounded channel. Peaks that come after their place had passed are
// handed on marked late; a lone datagram far from the stream's numbers is a
// stray, counted and dropped; a heartbeat that shows the sensor started again
// restarts the sequence checks instead of counting loss; an undecodable
// datagram whose kind and number can be read fills its place in the
// sequence. It never waits on the pipeline: a batch that does not fit is
// dropped whole and counted.
//
// The sensor client creates the receiver, the channel, the optional mirror
// sender and the optional status slot, calls start(), and drops the receiver
// on stop (which aborts the task and logs the statistics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "common/bounded_channel.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "nimbar_receiver/receiver_config.hpp"
#include "nimbar_receiver/receiver_message.hpp"
#include "nimbar_receiver/sensor_records.hpp"
#include "timing_tracker/timing_tracker.hpp"
#include "udp_base/udp_sender.hpp"

namespace tamsio::nimbar {

// The latest sensor status, built from a heartbeat.
struct SensorStatus {
  std::array<uint8_t, 92> status_fields{};  // HealthRecord offsets 0 to 91, uninterpreted
  uint64_t frame = 0;
  uint64_t ramps = 0;
  uint32_t total_drops_count = 0;
  uint8_t status_byte = 0;    // offset 112
  uint32_t status_word = 0;   // offsets 113 to 116
  unsigned __int128 timestamp_ns = 0;  // of the embedded peaks (host time unless the sensor's is kept)
  uint8_t mirror_dir = 0;              // of the embedded peaks
  uint64_t status_frame = 0;           // the frame this status belongs to

  static SensorStatus from_health(const HealthRecord& record);
};

// Shared between the client (reads) and the receive task (writes once per
// heartbeat); empty until the first heartbeat.
struct SensorStatusSlot {
  mutable std::shared_mutex mutex;
  std::optional<SensorStatus> status;

  std::optional<SensorStatus> read() const {
    std::shared_lock lock(mutex);
    return status;
  }
};

struct ReceiverStats {
  uint64_t dsp_received = 0;
  uint64_t dsp_lost = 0;
  uint64_t dsp_duplicates = 0;
  uint64_t backpressure_drops = 0;  // messages in dropped batches
  uint64_t heartbeat_received = 0;
  uint64_t heartbeat_lost = 0;
  uint64_t heartbeat_duplicates = 0;
  uint64_t undecodable = 0;           // datagrams that failed to parse or were cut (only counted here)
  uint64_t dsp_reordered = 0;         // peaks datagrams that arrived after a higher sequence number
  float dsp_loss_ratio = 0.0f;        // lost / (received + lost); 0 when nothing received
  float heartbeat_loss_ratio = 0.0f;
  uint64_t foreign_datagrams = 0;     // dropped: not sent by the configured sensor source
  uint64_t dsp_stray = 0;             // peaks datagrams far from the stream's sequence, discarded
  uint64_t sensor_restarts = 0;       // heartbeats that showed the sensor had started again
};

class NimbarReceiver {
 public:
  // Largest valid sensor datagram (a heartbeat), the least receive buffer.
  static constexpr uint64_t kMinRecvBufferSize = 277;

  // Validates `config` and creates the counters and trackers (their ranges
  // depend on `eval_enabled`). Opens no socket.
  static Result<std::unique_ptr<NimbarReceiver>> create(const ReceiverConfig& config, bool eval_enabled);

  // Runs shutdown() unless it has run.
  ~NimbarReceiver();
  NimbarReceiver(const NimbarReceiver&) = delete;
  NimbarReceiver& operator=(const NimbarReceiver&) = delete;

  // Opens the multicast socket, moves it onto `runtime` and spawns the receive
  // task there. Nothing is spawned on error. A handle from an earlier start is
  // let go without aborting its task.
  // `strand`, when given, is the strand the task runs on (shared with the
  // task that takes the batches, it hands each batch over on the same thread).
  Result<void> start(rt::Runtime& runtime, BatchSender batches, std::optional<udp::UdpSender> mirror = std::nullopt,
                     std::shared_ptr<SensorStatusSlot> status = nullptr,
                     std::optional<rt::Strand> strand = std::nullopt);

  // A snapshot of the counters; safe while the task runs.
  ReceiverStats stats() const;

  // Logs "NimbarReceiver shutting down" and the statistics report, then aborts
  // the receive task (its partly filled batch is discarded). Gives the one
  // snapshot the report was made from: a task that runs on until its abort
  // takes effect may count a few datagrams more, which no report shows. Later
  // calls log nothing and give the same snapshot.
  ReceiverStats shutdown();

  const ReceiverConfig& config() const { return config_; }
  const timing::TimingTracker& dsp_tracker() const { return shared_->dsp_tracker; }
  const timing::TimingTracker& heartbeat_tracker() const { return shared_->heartbeat_tracker; }
  // The receive task of the latest start (empty before the first).
  const rt::TaskHandle& task() const { return task_; }

  // What the receiver and its task share.
  struct Shared {
    Shared(bool eval_enabled);
    std::atomic<uint64_t> dsp_received{0};
    std::atomic<uint64_t> dsp_lost{0};
    std::atomic<uint64_t> dsp_duplicates{0};
    std::atomic<uint64_t> heartbeat_received{0};
    std::atomic<uint64_t> heartbeat_lost{0};
    std::atomic<uint64_t> heartbeat_duplicates{0};
    std::atomic<uint64_t> backpressure_drops{0};
    std::atomic<uint64_t> undecodable{0};  // datagrams that failed to parse or were cut
    std::atomic<uint64_t> dsp_reordered{0};  // peaks datagrams that arrived after a higher number
    std::atomic<uint64_t> dsp_stray{0};      // peaks datagrams far from the stream, discarded
    std::atomic<uint64_t> sensor_restarts{0};
    timing::TimingTracker dsp_tracker;
    timing::TimingTracker heartbeat_tracker;
  };

 private:
  NimbarReceiver(const ReceiverConfig& config, bool eval_enabled);
  static void log_report(const ReceiverStats& s);

  ReceiverConfig config_;
  std::shared_ptr<Shared> shared_;
  rt::TaskHandle task_;
  std::optional<ReceiverStats> final_stats_;  // set by shutdown()
  // The socket's count of datagrams from other senders; set by start().
  std::shared_ptr<const std::atomic<uint64_t>> foreign_;
};

}  // namespace tamsio::nimbar
