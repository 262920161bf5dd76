// NimbarClient: receives frames from a Nimbar sensor. It owns a copy of its
// configuration and an asynchronous runtime of its own; while it runs, the raw
// data receiver turns the sensor's datagrams into batches and one pipeline task
// turns the batches into frames, publishing each finished frame into a slot
// from which the caller copies the newest one when it polls. It can be started,
// stopped and started again any number of times. A console shutdown request
// ends the pipeline and makes the client report that it no longer runs.
//
// The client is not guarded: its operations must not be called concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "nimbar_client/client_stats.hpp"
#include "nimbar_client/nimbar_config.hpp"
#include "nimbar_pipeline/latest_frame_slot.hpp"
#include "nimbar_pipeline/nimbar_bridge.hpp"
#include "nimbar_receiver/nimbar_receiver.hpp"
#include "shutdown_handler/shutdown_handler.hpp"
#include "tamsio_proto/frame.hpp"

namespace tamsio::nimbar {

inline constexpr const char* kNimbarClientLogTarget = "nimbar_client::nimbar_client";

class NimbarClient {
 public:
  // Builds the runtime (`worker_threads` threads; 0 for one per processor
  // core), logs the configuration and validates it. A stopped client, or the
  // runtime's or the validation's error. Opens no socket and reads no file.
  //
  // One worker thread is the default: the receive and pipeline tasks share a
  // strand and never run at once, so more threads only add wake-ups (a second
  // idle thread is woken for every event, five times the context switches and
  // a fifth more CPU at the sensor's rate).
  static constexpr size_t kDefaultWorkerThreads = 1;
  static Result<std::unique_ptr<NimbarClient>> create(const NimbarConfig& config,
                                                      size_t worker_threads = kDefaultWorkerThreads);

  // Stops the client, releases everything and shuts the runtime down last,
  // waiting until its worker threads have exited.
  ~NimbarClient();
  NimbarClient(const NimbarClient&) = delete;
  NimbarClient& operator=(const NimbarClient&) = delete;

  // Starts the shutdown listener (ending the one of the previous start, whose
  // flag nothing reads any more, and waiting for its end), the pipeline task and the receiver. Fails
  // with "Client is already running" while a pipeline task is held, or with the
  // first error of loading the correction files, building the stages, opening
  // the mirror sender or creating and starting the receiver. A start that
  // fails leaves no pipeline task behind, so the client can be started again.
  Result<void> start();

  // Releases the receiver (which logs its statistics), aborts the pipeline
  // task and waits (up to kTeardownBound each, not at all on a worker thread)
  // until both tasks have ended, so the run's sockets are closed when it
  // returns. Safe in any state, any number of times. The
  // frame reader stays: a frame published before the stop can still be read.
  // Readers waiting for a frame return.
  void stop();

  // True while started, not stopped, and no shutdown was requested.
  bool is_running() const;

  // Copies the newest frame not read before into `out`, replacing its
  // contents; false when there is none or the client never started.
  bool read_latest(TamsioFrame& out);

  // Blocks the calling thread in steps of 100 ms while is_running() holds.
  void wait_for_shutdown() const;

  // Waits until a frame not read before is there, the client no longer runs
  // (stop, a shutdown request, the pipeline's end) or `deadline` passes (none:
  // no time limit); true when such a frame is there. Sleeps on the frame
  // slot's condition variable, woken when a frame is published or the slot is
  // closed. Reads only the frame slot and the two flags, so a stop() on
  // another thread may run meanwhile (it ends the wait).
  bool wait_for_frame(std::optional<std::chrono::steady_clock::time_point> deadline) const;

  // The counts of the current run, or of the latest one after stop (then the
  // figures its shutdown summary logged: the receiver's from its report, the
  // pipeline's once its task has ended, waited for up to a second). All zero
  // before the first successful start.
  ClientStats stats() const;

  // The pipeline task that stop() aborted and whose end stats() waits for;
  // an empty handle while running or before the first start. A caller may
  // wait for it without holding the client.
  rt::TaskHandle ending_pipeline() const { return pipeline_task_ ? rt::TaskHandle() : last_pipeline_; }
  // How long stats() waits for that end.
  static constexpr std::chrono::milliseconds kPipelineSettle{1000};
  // How long stop() and start() wait for an aborted task to end.
  static constexpr std::chrono::milliseconds kTeardownBound{2000};

  const NimbarConfig& config() const { return config_; }
  // The reader of the latest successful start; null before.
  const LatestFrameReader* reader() const { return reader_ ? &*reader_ : nullptr; }
  LatestFrameReader* reader() { return reader_ ? &*reader_ : nullptr; }
  // The slot of the latest successful start; null before. A caller may keep
  // it and wait on it without holding the client.
  std::shared_ptr<LatestFrameSlot> frame_slot() const { return reader_ ? reader_->shared_slot() : nullptr; }

 private:
  friend struct NimbarClientTestPeer;

  NimbarClient(const NimbarConfig& config, std::unique_ptr<rt::Runtime> runtime);
  // Steps of start() that can fail once the shutdown listener runs.
  Result<void> start_pipeline_and_receiver();

  NimbarConfig config_;
  std::unique_ptr<rt::Runtime> runtime_;  // released last
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<shutdown_handler::ShutdownFlag> shutdown_;
  rt::TaskHandle listener_;  // the shutdown listener of the latest start
  std::shared_ptr<SensorStatusSlot> status_ = std::make_shared<SensorStatusSlot>();
  std::unique_ptr<NimbarReceiver> receiver_;
  std::optional<rt::TaskHandle> pipeline_task_;
  std::optional<LatestFrameReader> reader_;
  // What stats() reads, replaced at every successful start.
  std::shared_ptr<const RampCounters> ramp_counters_;
  ReceiverStats final_receiver_stats_;  // the report of the receiver stop() released
  rt::TaskHandle last_pipeline_;        // the pipeline task of the latest start, kept after stop
};

}  // namespace tamsio::nimbar
