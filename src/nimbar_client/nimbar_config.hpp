// NimbarConfig: the one record that configures a sensor client, made of nine
// section records. Each section that a component reads lives beside that
// component (receiver, point generation, the pipeline's stages); the mirror,
// eval and sdl sections are the client's own. A plain value: copying it is a
// deep copy, and a client keeps its own copy, so later changes never reach a
// running client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "nimbar_dsp/dsp_config.hpp"
#include "nimbar_pipeline/elevation_interpolator.hpp"
#include "nimbar_pipeline/frame_assembler.hpp"
#include "nimbar_pipeline/spatial_outlier_filter.hpp"
#include "nimbar_receiver/receiver_config.hpp"

namespace tamsio::nimbar {

struct MirrorConfig {
  bool enabled = false;
  std::string group_addr = "224.0.0.1:5555";  // multicast socket address with port
  std::string bind_addr = "127.0.0.1:0";
  bool operator==(const MirrorConfig&) const = default;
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

  // The record as a JSON object of its nine sections, every key in
  // declaration order, absent optionals as null, floats in the shortest text
  // that reads back to the same float; from_json/parse_json read it back to an
  // equal record. A float that is not finite is an error naming its key,
  // unless `allow_non_finite`, which writes NaN, Infinity and -Infinity (as
  // Python's json module reads them).
  Result<std::string> to_json_text(bool allow_non_finite = false) const;

  // Writes to_json_text() to the file at `path`, replacing it. Errors: "Failed
  // to write config file: {path}" with the value's or the OS error as cause; a
  // failure's whole chain is logged at error before it is returned.
  Result<void> to_json(const std::string& path) const;
};

}  // namespace tamsio::nimbar
