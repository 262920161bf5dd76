// NimbarConfig: the one record that configures a sensor client, made of nine
// section records. A plain value: copying it is a deep copy, and a client keeps
// its own copy, so later changes never reach a running client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "udp_base/udp_config.hpp"

namespace tamsio::nimbar {

struct ReceiverConfig {
  udp::MulticastReceiverConfig multicast;
  uint64_t batch_size = 32;         // messages per batch before it is handed on; at least 2
  uint64_t recv_buffer_size = 4096; // receive buffer bytes; at least 277
  // Batches the channel to the pipeline holds; at least 1. 1024 batches of 32
  // messages are about half a second of the sensor's stream (at most ~9 MB of
  // 278-byte messages), so a pipeline paused by a busy host loses nothing.
  uint64_t channel_capacity = 1024;
  bool use_msg_timestamp = false;   // keep the sensor's timestamps instead of the host's
  std::optional<uint16_t> peaks_per_frame;  // when present and not 0, flush at the last ramp
  bool operator==(const ReceiverConfig&) const = default;
};

struct DspConfig {
  std::optional<uint16_t> peaks_per_frame;  // ramps per frame; absent = the sensor's default
  std::optional<float> pfa;                 // probability of false alarm; absent = no threshold
  std::array<bool, 8> iq_mask{true, true, true, true, true, true, true, true};  // true = complex FFT
  std::optional<std::string> vel_corr_file;
  float vel_corr_factor = 1.0f;
  std::optional<std::string> refl_scale_file;
  float bandwidth_hz = 2000000000.0f;
  float elevation_fov_deg = 22.5f;
  bool force_positive_range = false;
  std::optional<uint16_t> discard_first_n_peaks;
  bool operator==(const DspConfig&) const = default;
};

// Absent bounds do not limit. Angles in degrees here; the client converts them.
struct BoundsConfig {
  std::optional<float> range_min;
  std::optional<float> range_max;
  std::optional<float> doppler_min;
  std::optional<float> doppler_max;
  std::optional<float> azimuth_deg_min;
  std::optional<float> azimuth_deg_max;
  std::optional<float> elevation_deg_min;
  std::optional<float> elevation_deg_max;
  bool operator==(const BoundsConfig&) const = default;
};

struct SpatialOutlierConfig {
  float range_threshold = 0.25f;    // metres
  float doppler_threshold = 0.25f;  // m/s
  uint8_t min_neighbors = 2;
  bool operator==(const SpatialOutlierConfig&) const = default;
};

struct ElevationInterpConfig {
  float range_threshold = 5.0f;     // metres
  float doppler_threshold = 0.25f;  // m/s
  std::vector<uint8_t> missing_elevations;  // empty = interpolation off
  bool operator==(const ElevationInterpConfig&) const = default;
};

struct MirrorConfig {
  bool enabled = false;
  std::string group_addr = "224.0.0.1:5555";  // multicast socket address with port
  std::string bind_addr = "127.0.0.1:0";
  bool operator==(const MirrorConfig&) const = default;
};

struct FrameAssemblerConfig {
  bool filter_invalid_points = true;
  bool operator==(const FrameAssemblerConfig&) const = default;
};

struct EvalConfig {
  bool enabled = false;
  std::string report_dir = "./reports";  // held and shown, read by nothing
  bool operator==(const EvalConfig&) const = default;
};

struct SdlConfig {
  std::string target_addr = "192.168.1.128:1234";
  float timeout_sec = 10.0f;
  uint8_t max_retries = 5;
  bool operator==(const SdlConfig&) const = default;
};

// The largest configuration file or text that is read (a full one is a few KB).
inline constexpr size_t kMaxConfigFileSize = size_t{1} << 20;

struct NimbarConfig {
  ReceiverConfig receiver;
  DspConfig dsp;
  BoundsConfig bounds;
  SpatialOutlierConfig spatial_filter;
  ElevationInterpConfig elevation_interp;
  MirrorConfig mirror;
  FrameAssemblerConfig frame_assembler;
  EvalConfig eval;
  SdlConfig sdl;
  bool operator==(const NimbarConfig&) const = default;

  // Reads the JSON file at `path` (UTF-8, one object of up to nine sections;
  // missing keys take their defaults) and validates the result. Errors:
  // "Failed to read config file: {path}" or "Failed to parse config file: {path}"
  // with the OS, decoder or parser message as cause, or a validation message
  // alone. A file over kMaxConfigFileSize fails to read ("file is larger than
  // 1048576 bytes"), and running out of memory is an error too ("out of
  // memory"). A failure's whole chain is logged at error before it is returned.
  static Result<NimbarConfig> from_json(const std::string& path);

  // Parses JSON text strictly, without validating: exact keys at every level,
  // unknown and duplicate keys refused, numbers checked against their fields'
  // ranges, floats rounded from their text to the nearest float. The error is
  // the parser's message, which ends with the line and column. A string whose
  // escapes do not make valid UTF-8 (a lone surrogate) is refused; a text over
  // kMaxConfigFileSize is refused whole. What the parser holds grows at most
  // linearly with the text (a few dozen bytes per byte in the worst case).
  static Result<NimbarConfig> parse_json(std::string_view text);

  // The first failing check of the receiver, dsp, elevation_interp and sdl
  // sections, in that order. A probability of false alarm outside its typical
  // range is only warned about.
  Result<void> validate() const;

  // One line showing every section and field, e.g.
  // `NimbarConfig { receiver: ReceiverConfig { multicast: ... }, ... }`.
  std::string to_text() const;
};

}  // namespace tamsio::nimbar
