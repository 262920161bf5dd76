#include "nimbar_client/nimbar_client.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/internal_fault.hpp"
#include "common/log.hpp"
#include "nimbar_pipeline/points_pipeline.hpp"
#include "udp_base/udp_sender.hpp"

namespace tamsio::nimbar {

namespace {
constexpr uint32_t kMirrorTtl = 5;
constexpr auto kWaitStep = std::chrono::milliseconds(100);

rt::Task<void> run_shutdown_listener(std::shared_ptr<shutdown_handler::ShutdownFlag> flag,
                                     std::unique_ptr<shutdown_handler::SignalSubscription> subscription) {
  try {
    co_await shutdown_handler::listen_for_shutdown(std::move(flag), std::move(subscription));
  } catch (const InternalFault& fault) {
    TLOG_ERROR("shutdown_handler", "Shutdown listener ended: {}", fault.what());
  }
}

}  // namespace

Result<std::unique_ptr<NimbarClient>> NimbarClient::create(const NimbarConfig& config, size_t worker_threads) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(worker_threads);
  } catch (const std::system_error& e) {
    return Error(fmt::format("Failed to build the async runtime: {}", e.what()));
  } catch (const std::bad_alloc& e) {
    return Error(fmt::format("Failed to build the async runtime: {}", e.what()));
  }
  TLOG_INFO(kNimbarClientLogTarget, "Creating NimbarClient with config: {}", config.to_text());
  if (auto valid = config.validate(); !valid) return std::move(valid).error();
  return std::unique_ptr<NimbarClient>(new NimbarClient(config, std::move(runtime)));
}

NimbarClient::NimbarClient(const NimbarConfig& config, std::unique_ptr<rt::Runtime> runtime)
    : config_(config), runtime_(std::move(runtime)) {}

NimbarClient::~NimbarClient() {
  stop();
  receiver_.reset();
  pipeline_task_.reset();
  reader_.reset();
  // Aborts what is left (the shutdown listeners among it) and joins the threads.
  runtime_->shutdown();
}

Result<void> NimbarClient::start() {
  if (pipeline_task_) return Error("Client is already running");
  // A listener holds its signal registrations and descriptors until an event
  // or the runtime's end; the previous start's listener would only clear a
  // flag that nothing reads any more, so it ends here rather than pile up over
  // start/stop cycles.
  listener_.abort();
  if (!runtime_->in_worker_thread()) (void)listener_.wait_for(kTeardownBound);
  shutdown_ = std::make_shared<shutdown_handler::ShutdownFlag>();
  // Registered here, on the caller's thread, so that a signal arriving once
  // start returns is never left to the handler installed before.
  try {
    listener_ = runtime_->spawn(run_shutdown_listener(shutdown_, shutdown_handler::subscribe_to_shutdown_events()));
  } catch (const InternalFault& fault) {
    TLOG_ERROR("shutdown_handler", "Shutdown listener ended: {}", fault.what());
    listener_ = {};
  }
  stop_->store(false);
  return start_pipeline_and_receiver();
}

Result<void> NimbarClient::start_pipeline_and_receiver() {
  auto stages = PipelineStages::create(config_.dsp, config_.bounds, config_.spatial_filter,
                                       config_.elevation_interp, config_.frame_assembler, kNimbarClientLogTarget);
  if (!stages) return std::move(stages).error();
  std::shared_ptr<const RampCounters> ramp_counters = stages->bridge.counters();
  LatestFrameReader reader(stages->assembler.slot());

  const uint64_t capacity = config_.receiver.channel_capacity;
  TAMSIO_ASSERT(capacity > 0, "mpsc bounded channel requires buffer > 0");
  auto [batch_sender, batch_receiver] = rt::make_bounded_channel<ReceiverBatch>(capacity);

  std::optional<udp::UdpSender> mirror;
  if (config_.mirror.enabled) {
    TLOG_INFO(kNimbarClientLogTarget, "Peaks mirroring enabled");
    TLOG_INFO(kNimbarClientLogTarget, "  Mirror group: {}", config_.mirror.group_addr);
    TLOG_INFO(kNimbarClientLogTarget, "  Mirror bind: {}", config_.mirror.bind_addr);
    auto opened = udp::UdpSender::open(
        udp::MulticastSenderConfig{config_.mirror.bind_addr, config_.mirror.group_addr, kMirrorTtl});
    if (!opened) return std::move(opened).error();
    mirror.emplace(std::move(*opened));
  }

  // The receive and pipeline tasks share a strand: a batch handed over wakes
  // the pipeline on the thread that received it, not a second thread.
  const rt::Strand strand = runtime_->make_strand();
  pipeline_task_ = runtime_->spawn(
      run_points_pipeline(std::move(*stages), std::move(batch_receiver), shutdown_, stop_),
      strand);

  // From here a failure takes the pipeline task back: the sending end goes
  // with this frame, and the task is aborted, so that a later start can run.
  auto receiver = NimbarReceiver::create(config_.receiver, config_.eval.enabled);
  Result<void> started = receiver ? (*receiver)->start(*runtime_, std::move(batch_sender), std::move(mirror), status_, strand)
                                  : Result<void>(std::move(receiver).error());
  if (!started) {
    pipeline_task_->abort();
    pipeline_task_.reset();
    return started;
  }
  receiver_ = std::move(*receiver);

  TLOG_INFO(kNimbarClientLogTarget, "NimbarClient started");
  reader_.emplace(std::move(reader));
  ramp_counters_ = std::move(ramp_counters);
  final_receiver_stats_ = ReceiverStats{};
  last_pipeline_ = *pipeline_task_;
  return {};
}

void NimbarClient::stop() {
  if (!pipeline_task_) return;
  TLOG_INFO(kNimbarClientLogTarget, "NimbarClient stopping...");
  stop_->exchange(true);
  if (reader_) reader_->shared_slot()->close();
  if (!receiver_) return;
  const rt::TaskHandle receive_task = receiver_->task();
  final_receiver_stats_ = receiver_->shutdown();
  receiver_.reset();
  rt::TaskHandle task = std::move(*pipeline_task_);
  pipeline_task_.reset();
  TLOG_INFO(kNimbarClientLogTarget, "NimbarClient stopped");
  task.abort();
  // The run's sockets (the sensor's, the mirror's) close as its tasks end;
  // waiting for them here keeps start/stop cycles from piling descriptors up.
  if (!runtime_->in_worker_thread()) {
    (void)receive_task.wait_for(kTeardownBound);
    (void)task.wait_for(kTeardownBound);
  }
}

bool NimbarClient::is_running() const {
  return pipeline_task_.has_value() && !stop_->load() && shutdown_ != nullptr && shutdown_->load();
}

bool NimbarClient::read_latest(TamsioFrame& out) {
  if (!reader_) return false;
  return reader_->read_latest(out);
}

void NimbarClient::wait_for_shutdown() const {
  while (is_running()) std::this_thread::sleep_for(kWaitStep);
}

bool NimbarClient::wait_for_frame(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (!reader_) return false;
  const LatestFrameSlot& slot = reader_->slot();
  // Not running: no frame will come, but one published before may be unread.
  const bool running = !stop_->load() && shutdown_ != nullptr && shutdown_->load();
  return slot.wait_for_unread(running ? deadline : std::chrono::steady_clock::time_point{});
}

ClientStats NimbarClient::stats() const {
  ClientStats s;
  if (!reader_) return s;
  // After a stop the pipeline's figures settle when its task has ended and its
  // stages have logged them.
  // The aborted task ends at its next suspension point, normally within
  // microseconds.
  (void)ending_pipeline().wait_for(kPipelineSettle);
  const ReceiverStats r = receiver_ ? receiver_->stats() : final_receiver_stats_;
  s.peaks_received = r.dsp_received;
  s.peaks_lost = r.dsp_lost;
  s.peaks_duplicated = r.dsp_duplicates;
  s.heartbeats_received = r.heartbeat_received;
  s.heartbeats_lost = r.heartbeat_lost;
  s.heartbeats_duplicated = r.heartbeat_duplicates;
  s.backpressure_drops = r.backpressure_drops;
  s.undecodable = r.undecodable;
  s.peaks_reordered = r.dsp_reordered;
  s.foreign_datagrams = r.foreign_datagrams;
  s.peaks_stray = r.dsp_stray;
  s.sensor_restarts = r.sensor_restarts;
  if (ramp_counters_) {
    s.ramps_received = ramp_counters_->received.load(std::memory_order_relaxed);
    s.ramps_dropped = ramp_counters_->dropped.load(std::memory_order_relaxed);
    s.ramps_duplicated = ramp_counters_->duplicated.load(std::memory_order_relaxed);
    s.ramps_late = ramp_counters_->late.load(std::memory_order_relaxed);
  }
  s.frames_published = reader_->slot().published();
  s.frames_read = reader_->reads();
  s.frames_skipped = reader_->total_dropped();
  return s;
}

}  // namespace tamsio::nimbar
