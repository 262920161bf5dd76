#include "nimbar_pipeline/points_pipeline.hpp"

#include <chrono>
#include <exception>

#include "common/internal_fault.hpp"
#include "common/log.hpp"

namespace tamsio::nimbar {

namespace {

// How often the watch looks at the two flags.
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

// Batches processed in a row before the task lets the watch and an abort in:
// a channel that is never empty never suspends the receive.
constexpr unsigned kYieldEveryBatches = 16;

// Feeds every batch through the stages until the channel is closed and empty.
rt::Task<void> pipeline_branch(PipelineStages& stages, BatchReceiver& batches) {
  TLOG_INFO(kPointsPipelineLogTarget, "PointsPipeline starting (single-task mode)");
  unsigned in_a_row = 0;
  for (;;) {
    std::optional<ReceiverBatch> batch = co_await batches.receive();
    if (!batch) {
      TLOG_INFO(kPointsPipelineLogTarget, "PointsPipeline input channel closed");
      co_return;
    }
    process_batch(stages, *batch);
    if (++in_a_row == kYieldEveryBatches) {
      in_a_row = 0;
      co_await rt::yield();
    }
  }
}

// Ends once a shutdown was requested or the client was stopped.
rt::Task<void> watch_branch(const shutdown_handler::ShutdownFlag& shutdown, const std::atomic<bool>& stop) {
  while (shutdown.load() && !stop.load()) co_await rt::sleep_for(kWatchPeriod);
  TLOG_INFO(kPointsPipelineLogTarget, "Pipeline shutdown signal received");
}

}  // namespace

void process_message(PipelineStages& stages, const ReceiverMessage& message) {
  for (const PipelineItem& item : stages.bridge.process(message)) {
    for (const PipelineItem& filtered : stages.filter.process(item)) {
      if (!stages.interpolator) {
        stages.assembler.process(filtered);
        continue;
      }
      for (const PipelineItem& interpolated : stages.interpolator->process(filtered)) {
        stages.assembler.process(interpolated);
      }
    }
  }
}

void process_batch(PipelineStages& stages, const ReceiverBatch& batch) {
  for (const ReceiverMessage& message : batch) process_message(stages, message);
}

rt::Task<void> run_points_pipeline(PipelineStages stages, BatchReceiver batches,
                                   std::shared_ptr<const shutdown_handler::ShutdownFlag> shutdown,
                                   std::shared_ptr<const std::atomic<bool>> stop) {
  TAMSIO_ASSERT(shutdown != nullptr && stop != nullptr, "pipeline task needs its shutdown and stop flags");
  try {
    co_await rt::race(pipeline_branch(stages, batches), watch_branch(*shutdown, *stop));
  } catch (const InternalFault& fault) {
    TLOG_ERROR(kPointsPipelineLogTarget, "Pipeline error: {}", fault.what());
  }
}

}  // namespace tamsio::nimbar
