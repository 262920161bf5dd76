#include "nimbar_client/nimbar_config.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "nimbar_dsp/dsp_validation.hpp"
#include "udp_base/socket_address.hpp"

namespace tamsio::nimbar {
namespace {

constexpr const char* kTarget = "nimbar_client::nimbar_config";

// The largest datagram the sensor sends: a heartbeat with its embedded peaks.
constexpr uint64_t kLargestSensorDatagram = 277;

// The whole file as UTF-8 text, or the OS or decoder error.
Result<std::string> read_utf8_file(const std::string& path) {
  auto read = read_file(path, kMaxConfigFileSize);
  if (!read) return std::move(read).error();
  std::string text = std::move(*read);
  if (auto bad = first_invalid_utf8(text))
    return Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *bad));
  return text;
}

Result<NimbarConfig> load(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return Error::wrap(fmt::format("Failed to read config file: {}", path), std::move(text).error());
  auto config = NimbarConfig::parse_json(*text);
  if (!config) return Error::wrap(fmt::format("Failed to parse config file: {}", path), std::move(config).error());
  if (auto valid = config->validate(); !valid) return std::move(valid).error();
  return config;
}

}  // namespace

Result<NimbarConfig> NimbarConfig::from_json(const std::string& path) {
  auto config = catch_out_of_memory([&] { return load(path); });
  if (!config) TLOG_ERROR(kTarget, "{}", config.error().chain());
  return config;
}

Result<void> NimbarConfig::validate() const {
  if (receiver.batch_size < 2) {
    return Error(fmt::format(
        "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
        receiver.batch_size));
  }
  if (receiver.recv_buffer_size < kLargestSensorDatagram) {
    return Error(fmt::format("recv_buffer_size must be at least {} bytes, got {}",
                             kLargestSensorDatagram, receiver.recv_buffer_size));
  }
  if (receiver.channel_capacity == 0) {
    return Error(fmt::format(
        "channel_capacity must be at least 1 (to avoid mpsc::channel(0) panics), got {}",
        receiver.channel_capacity));
  }
  if (auto r = nimbar::validate_dsp_config(dsp); !r) return r;
  for (const uint8_t index : elevation_interp.missing_elevations) {
    if (index % 2 != 0) return Error(fmt::format("Elevation index {} must be even", index));
    if (index == 0) return Error("Cannot interpolate elevation index 0 (boundary)");
    if (index == 254) return Error("Cannot interpolate elevation index 254 (boundary)");
  }
  if (!udp::parse_socket_address(sdl.target_addr)) {
    return Error(fmt::format("invalid fpga.target_addr: '{}' (expected ip:port format)",
                             sdl.target_addr));
  }
  return {};
}

}  // namespace tamsio::nimbar
