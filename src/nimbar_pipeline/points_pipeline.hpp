// The processing stages of the sensor client's pipeline task and the run of
// one sensor message through them: frame bridge, spatial outlier filter, the
// elevation interpolator when there is one, frame assembler. All items of one
// message pass every stage before the next message enters the bridge.
#pragma once

#include <optional>

#include "nimbar_pipeline/elevation_interpolator.hpp"
#include "nimbar_pipeline/frame_assembler.hpp"
#include "nimbar_pipeline/nimbar_bridge.hpp"
#include "nimbar_pipeline/spatial_outlier_filter.hpp"
#include "nimbar_receiver/receiver_message.hpp"

namespace tamsio::nimbar {

inline constexpr const char* kPointsPipelineLogTarget = "nimbar_pipeline::points_pipeline";

// The stages, in the order items pass them. Released in reverse order.
struct PipelineStages {
  NimbarBridge bridge;
  SpatialOutlierFilter filter;
  std::optional<ElevationInterpolator> interpolator;  // absent when no rows are missing
  FrameAssembler assembler;
};

// Runs `message` through every stage; finished frames are published into the
// assembler's slot. Never fails.
void process_message(PipelineStages& stages, const ReceiverMessage& message);

// process_message for each message of `batch`, in order.
void process_batch(PipelineStages& stages, const ReceiverBatch& batch);

}  // namespace tamsio::nimbar
