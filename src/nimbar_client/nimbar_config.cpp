/*
 * Reads a configuration file as UTF-8 text, parses it strictly and validates the result. from_json
 * runs the whole load under an out-of-memory guard and logs a failure's chain before returning it.
 * validate returns the first failing section check.
 */
#include "nimbar_client/nimbar_config.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "udp_base/socket_address.hpp"

namespace tamsio::nimbar {
namespace {

// The whole file as UTF-8 text, or the OS or decoder error.
Result<std::string> read_utf8_file(const std::string& path) {
  // read_file refuses a file over kMaxConfigFileSize, so the decoder never sees more than that.
  auto read = read_file(path, kMaxConfigFileSize);
  if (!read) return std::move(read).error();
  std::string text = std::move(*read);
  // first_invalid_utf8 yields the offset of the first bad byte, which the error reports.
  if (auto bad = first_invalid_utf8(text))
    return Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *bad));
  return text;
}

Result<NimbarConfig> load(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return Error::wrap(fmt::format("Failed to read config file: {}", path), std::move(text).error());
  auto config = NimbarConfig::parse_json(*text);
  if (!config) return Error::wrap(fmt::format("Failed to parse config file: {}", path), std::move(config).error());
  // A validation error is returned as it is, without the path wrapped around it.
  if (auto valid = config->validate(); !valid) return std::move(valid).error();
  return config;
}

}  // namespace

Result<NimbarConfig> NimbarConfig::from_json(const std::string& path) {
  // An allocation failure anywhere in reading or parsing becomes an error result instead of
  // escaping as an exception.
  auto config = catch_out_of_memory([&] { return load(path); });
  if (!config) TLOG_ERROR(kNimbarConfigLogTarget, "{}", config.error().chain());
  return config;
}

Result<void> NimbarConfig::validate() const {
  if (auto r = validate_receiver_config(receiver); !r) return r;
  if (auto r = validate_dsp_config(dsp); !r) return r;
  if (auto r = validate_missing_elevations(elevation_interp.missing_elevations); !r) return r;
  // The sdl target must parse as ip:port.
  if (!udp::parse_socket_address(sdl.target_addr)) {
    return Error(fmt::format("invalid fpga.target_addr: '{}' (expected ip:port format)",
                             sdl.target_addr));
  }
  return {};
}

}  // namespace tamsio::nimbar
