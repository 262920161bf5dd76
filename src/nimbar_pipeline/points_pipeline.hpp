// The run of one sensor message through the pipeline's stages (frame bridge,
// spatial outlier filter, the elevation interpolator when there is one, frame
// assembler). All items of one message pass every stage before the next
// message enters the bridge.
//
// The pipeline task runs every stage in one task: it takes the receiver's
// batches from the channel and races that work against a watch that ends the
// task within about 100 ms of a shutdown request.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "common/runtime.hpp"
#include "nimbar_pipeline/pipeline_stages.hpp"
#include "nimbar_receiver/receiver_message.hpp"
#include "shutdown_handler/shutdown_handler.hpp"

namespace tamsio::nimbar {

inline constexpr const char* kPointsPipelineLogTarget = "nimbar_pipeline::points_pipeline";

// Runs `message` through every stage; finished frames are published into the
// assembler's slot. Never fails.
void process_message(PipelineStages& stages, const ReceiverMessage& message);

// process_message for each message of `batch`, in order.
void process_batch(PipelineStages& stages, const ReceiverBatch& batch);

// The pipeline task ("single-task mode"). It ends when the channel is closed
// and drained (every sender gone), or when the watch sees the shutdown flag
// cleared or the stop flag set; it can also be aborted. Ending either way, it
// releases the stages (each logs its totals) and the receiving end, which
// makes the receiver end its loop at its next hand-over. A fault inside a
// stage is logged as "Pipeline error: {}" and ends the task.
rt::Task<void> run_points_pipeline(PipelineStages stages, BatchReceiver batches,
                                   std::shared_ptr<const shutdown_handler::ShutdownFlag> shutdown,
                                   std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace tamsio::nimbar
