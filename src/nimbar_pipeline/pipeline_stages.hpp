// The processing stages of the sensor client's pipeline, and how they are built
// from the configuration: the correction files the `dsp` section names are
// loaded, then the frame bridge, the spatial outlier filter, the elevation
// interpolator (only when rows are missing) and the frame assembler are made.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "nimbar_dsp/dsp_config.hpp"
#include "nimbar_pipeline/elevation_interpolator.hpp"
#include "nimbar_pipeline/frame_assembler.hpp"
#include "nimbar_pipeline/nimbar_bridge.hpp"
#include "nimbar_pipeline/spatial_outlier_filter.hpp"

namespace tamsio::nimbar {

// The stages, in the order items pass them. Released in reverse order.
struct PipelineStages {
  NimbarBridge bridge;
  SpatialOutlierFilter filter;
  std::optional<ElevationInterpolator> interpolator;  // absent when no rows are missing
  FrameAssembler assembler;

  // Turns the angle bounds into radians, loads the velocity correction and
  // reflectance scale files the `dsp` section names, and builds the four
  // stages; the assembler comes with a new, empty slot. Logs each file it loads
  // and the interpolator's settings (when rows are missing) under `log_target`,
  // the component that starts the pipeline. Fails with the first error of
  // loading a file or building a stage; nothing is left behind then.
  static Result<PipelineStages> create(const DspConfig& dsp, const BoundsConfig& bounds,
                                       const SpatialOutlierConfig& spatial_filter,
                                       const ElevationInterpConfig& elevation_interp,
                                       const FrameAssemblerConfig& frame_assembler,
                                       std::string_view log_target);
};

}  // namespace tamsio::nimbar
