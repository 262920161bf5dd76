/*
 * Builds the pipeline's stages from their configs: the frame bridge, the spatial outlier filter,
 * an optional elevation interpolator and the frame assembler. Correction files named in the DSP
 * config are loaded first, because the bridge's point settings are built from them. The first
 * failure to load, validate or create is returned as the error, and no stages are built.
 */
#include "nimbar_pipeline/pipeline_stages.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/float_text.hpp"
#include "common/log.hpp"

namespace tamsio::nimbar {

Result<PipelineStages> PipelineStages::create(const DspConfig& dsp, const BoundsConfig& bounds,
                                              const SpatialOutlierConfig& spatial_filter,
                                              const ElevationInterpConfig& elevation_interp,
                                              const FrameAssemblerConfig& frame_assembler,
                                              std::string_view log_target) {
  // The bridge takes its bounds as angles in radians.
  const PointBounds bounds_rad = bounds_in_radians(bounds);

  std::optional<VelocityCorrection> velocity;
  // Without a file the correction stays absent and the bridge is built without it.
  if (dsp.vel_corr_file) {
    TLOG_INFO(log_target, "Loading velocity correction from: {}", *dsp.vel_corr_file);
    auto loaded = load_velocity_correction(*dsp.vel_corr_file);
    if (!loaded) return std::move(loaded).error();
    velocity = std::move(*loaded);
  }
  std::optional<ReflectanceScale> reflectance;
  if (dsp.refl_scale_file) {
    TLOG_INFO(log_target, "Loading reflectance scale factors from: {}", *dsp.refl_scale_file);
    auto loaded = load_reflectance_scale(*dsp.refl_scale_file);
    if (!loaded) return std::move(loaded).error();
    reflectance = std::move(*loaded);
  }

  auto bridge = NimbarBridge::create(dsp, bounds_rad, velocity, reflectance);
  if (!bridge) return std::move(bridge).error();
  SpatialOutlierFilter filter(spatial_filter);

  std::optional<ElevationInterpolator> interpolator;
  // An empty list of missing elevations means no interpolation stage. Its settings are logged
  // before creation, so they show even when creation fails.
  if (!elevation_interp.missing_elevations.empty()) {
    TLOG_INFO(log_target, "  Elevation interpolator:");
    TLOG_INFO(log_target, "    Missing elevations: [{}]", fmt::join(elevation_interp.missing_elevations, ", "));
    TLOG_INFO(log_target, "    Range threshold: {} m", float_plain(elevation_interp.range_threshold));
    TLOG_INFO(log_target, "    Doppler threshold: {} m/s", float_plain(elevation_interp.doppler_threshold));
    auto created = ElevationInterpolator::create(elevation_interp);
    if (!created) return std::move(created).error();
    interpolator.emplace(std::move(*created));
  }

  // Moving the bridge marks the local one moved-from, so only the stages' final owner logs the
  // ramp statistics.
  return PipelineStages{std::move(*bridge), std::move(filter), std::move(interpolator),
                        FrameAssembler(frame_assembler.filter_invalid_points)};
}

}  // namespace tamsio::nimbar
