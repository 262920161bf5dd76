#pragma once

// The target each part of the kit writes its log lines under: the name a line
// carries, and what the tests pick captured lines by. One place, so that a part
// and its tests never drift apart. (The sensor client, the point-stream client
// and the SPN reader keep theirs in their own headers.)

namespace tamsio {

inline constexpr const char* kRuntimeLogTarget = "common::runtime";
inline constexpr const char* kClientCppLogTarget = "nimbar_client::cbind::client_cpp";
inline constexpr const char* kConfigCppLogTarget = "nimbar_client::cbind::config_cpp";
inline constexpr const char* kNimbarConfigLogTarget = "nimbar_client::nimbar_config";
inline constexpr const char* kConfigPyLogTarget = "nimbar_client::py::config_py";
inline constexpr const char* kDspConfigLogTarget = "nimbar_dsp::dsp_config";
inline constexpr const char* kReflectanceCorrectionLogTarget = "nimbar_dsp::reflectance_correction";
inline constexpr const char* kVelocityCorrectionLogTarget = "nimbar_dsp::velocity_correction";
inline constexpr const char* kElevationInterpolatorLogTarget = "nimbar_pipeline::elevation_interpolator";
inline constexpr const char* kFrameAssemblerLogTarget = "nimbar_pipeline::frame_assembler";
inline constexpr const char* kNimbarBridgeLogTarget = "nimbar_pipeline::nimbar_bridge";
inline constexpr const char* kSpatialOutlierFilterLogTarget = "nimbar_pipeline::spatial_outlier_filter";
inline constexpr const char* kNimbarReceiverLogTarget = "nimbar_receiver::nimbar_receiver";
inline constexpr const char* kFaultInjectorLogTarget = "nimbar_sim::fault_injector";
inline constexpr const char* kSensorStreamLogTarget = "nimbar_sim::sensor_stream";
inline constexpr const char* kPointsClientPyLogTarget = "points_client::py::points_client_py";
inline constexpr const char* kShutdownHandlerLogTarget = "shutdown_handler";
inline constexpr const char* kDataLogReaderLogTarget = "tamsio_playback_base::data_log_reader";
inline constexpr const char* kPlaybackLogTarget = "tamsio_playback_base::playback";
inline constexpr const char* kRecorderCLogTarget = "tamsio_recorder::cbind::recorder_c";
inline constexpr const char* kRecorderLogTarget = "tamsio_recorder::recorder";
inline constexpr const char* kRecorderConfigLogTarget = "tamsio_recorder::recorder_config";
inline constexpr const char* kUdpReceiverLogTarget = "udp_base::udp_receiver";

}  // namespace tamsio
