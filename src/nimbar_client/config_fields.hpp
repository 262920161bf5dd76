// The field lists of the configuration's records: for each record its name and,
// in declaration order, each field's key and the member that holds it. The
// JSON reader, the JSON writer and the text form all walk these lists, so a
// field added to a record is added here once and appears in all three.
//
// A member's type gives its range and its form (an unsigned 8-bit integer, a
// 32-bit float, an optional, a list, a nested record); the checks that join
// fields (bandwidth before the probability of false alarm, missing elevations,
// addresses) are each section's validate function, beside its component.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar::config_fields {

// One field: its key and the member of `Record` that holds it.
template <class Record, class T>
struct Field {
  using value_type = T;
  std::string_view key;
  T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member};
}

// Specialised for every record with `name` (as the text form and the JSON
// reader's messages show it) and `fields`, a tuple of Field in order.
template <class R>
struct ConfigRecord;

template <class T>
concept Record = requires {
  ConfigRecord<T>::name;
  ConfigRecord<T>::fields;
};

// Calls `f(field)` for each field of `R`, in order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, ConfigRecord<R>::fields);
}

// The keys of `R`, in order.
template <Record R>
constexpr auto keys_of() {
  return std::apply(
      [](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.key...}; },
      ConfigRecord<R>::fields);
}

// ---- the lists -------------------------------------------------------------------

template <>
struct ConfigRecord<udp::MulticastReceiverConfig> {
  using R = udp::MulticastReceiverConfig;
  static constexpr std::string_view name = "MulticastReceiverConfig";
  static constexpr auto fields = std::tuple{
      field("bind_addr", &R::bind_addr),
      field("group_addr", &R::group_addr),
      field("interface_addr", &R::interface_addr),
      field("source_addr", &R::source_addr),
  };
};

template <>
struct ConfigRecord<ReceiverConfig> {
  using R = ReceiverConfig;
  static constexpr std::string_view name = "ReceiverConfig";
  static constexpr auto fields = std::tuple{
      field("multicast", &R::multicast),
      field("batch_size", &R::batch_size),
      field("recv_buffer_size", &R::recv_buffer_size),
      field("channel_capacity", &R::channel_capacity),
      field("use_msg_timestamp", &R::use_msg_timestamp),
      field("peaks_per_frame", &R::peaks_per_frame),
  };
};

template <>
struct ConfigRecord<DspConfig> {
  using R = DspConfig;
  static constexpr std::string_view name = "DspConfig";
  static constexpr auto fields = std::tuple{
      field("peaks_per_frame", &R::peaks_per_frame),
      field("pfa", &R::pfa),
      field("iq_mask", &R::iq_mask),
      field("vel_corr_file", &R::vel_corr_file),
      field("vel_corr_factor", &R::vel_corr_factor),
      field("refl_scale_file", &R::refl_scale_file),
      field("bandwidth_hz", &R::bandwidth_hz),
      field("elevation_fov_deg", &R::elevation_fov_deg),
      field("force_positive_range", &R::force_positive_range),
      field("discard_first_n_peaks", &R::discard_first_n_peaks),
  };
};

template <>
struct ConfigRecord<BoundsConfig> {
  using R = BoundsConfig;
  static constexpr std::string_view name = "BoundsConfig";
  static constexpr auto fields = std::tuple{
      field("range_min", &R::range_min),
      field("range_max", &R::range_max),
      field("doppler_min", &R::doppler_min),
      field("doppler_max", &R::doppler_max),
      field("azimuth_deg_min", &R::azimuth_deg_min),
      field("azimuth_deg_max", &R::azimuth_deg_max),
      field("elevation_deg_min", &R::elevation_deg_min),
      field("elevation_deg_max", &R::elevation_deg_max),
  };
};

template <>
struct ConfigRecord<SpatialOutlierConfig> {
  using R = SpatialOutlierConfig;
  static constexpr std::string_view name = "SpatialOutlierConfig";
  static constexpr auto fields = std::tuple{
      field("range_threshold", &R::range_threshold),
      field("doppler_threshold", &R::doppler_threshold),
      field("min_neighbors", &R::min_neighbors),
  };
};

template <>
struct ConfigRecord<ElevationInterpConfig> {
  using R = ElevationInterpConfig;
  static constexpr std::string_view name = "ElevationInterpConfig";
  static constexpr auto fields = std::tuple{
      field("range_threshold", &R::range_threshold),
      field("doppler_threshold", &R::doppler_threshold),
      field("missing_elevations", &R::missing_elevations),
  };
};

template <>
struct ConfigRecord<MirrorConfig> {
  using R = MirrorConfig;
  static constexpr std::string_view name = "MirrorConfig";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("group_addr", &R::group_addr),
      field("bind_addr", &R::bind_addr),
  };
};

template <>
struct ConfigRecord<FrameAssemblerConfig> {
  using R = FrameAssemblerConfig;
  static constexpr std::string_view name = "FrameAssemblerConfig";
  static constexpr auto fields = std::tuple{
      field("filter_invalid_points", &R::filter_invalid_points),
  };
};

template <>
struct ConfigRecord<EvalConfig> {
  using R = EvalConfig;
  static constexpr std::string_view name = "EvalConfig";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("report_dir", &R::report_dir),
  };
};

template <>
struct ConfigRecord<SdlConfig> {
  using R = SdlConfig;
  static constexpr std::string_view name = "SdlConfig";
  static constexpr auto fields = std::tuple{
      field("target_addr", &R::target_addr),
      field("timeout_sec", &R::timeout_sec),
      field("max_retries", &R::max_retries),
  };
};

template <>
struct ConfigRecord<NimbarConfig> {
  using R = NimbarConfig;
  static constexpr std::string_view name = "NimbarConfig";
  static constexpr auto fields = std::tuple{
      field("receiver", &R::receiver),
      field("dsp", &R::dsp),
      field("bounds", &R::bounds),
      field("spatial_filter", &R::spatial_filter),
      field("elevation_interp", &R::elevation_interp),
      field("mirror", &R::mirror),
      field("frame_assembler", &R::frame_assembler),
      field("eval", &R::eval),
      field("sdl", &R::sdl),
  };
};

}  // namespace tamsio::nimbar::config_fields
