// Shared by the configuration tests: the default record's text form and a
// scratch directory for configuration files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace tamsio::nimbar::testing {

// Adjacent literals join into one line, so each piece must end with the space or separator the
// next field needs, or two fields run together.
inline constexpr std::string_view kDefaultText =
    "NimbarConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { "
    "bind_addr: \"0.0.0.0:5678\", group_addr: \"224.0.0.0\", interface_addr: \"0.0.0.0\", "
    "source_addr: None }, "
    "batch_size: 32, recv_buffer_size: 4096, channel_capacity: 1024, use_msg_timestamp: false, "
    "peaks_per_frame: None }, dsp: DspConfig { peaks_per_frame: None, pfa: None, "
    "iq_mask: [true, true, true, true, true, true, true, true], vel_corr_file: None, "
    "vel_corr_factor: 1.0, refl_scale_file: None, bandwidth_hz: 2000000000.0, "
    "elevation_fov_deg: 22.5, force_positive_range: false, discard_first_n_peaks: None }, "
    "bounds: BoundsConfig { range_min: None, range_max: None, doppler_min: None, "
    "doppler_max: None, azimuth_deg_min: None, azimuth_deg_max: None, "
    "elevation_deg_min: None, elevation_deg_max: None }, spatial_filter: "
    "SpatialOutlierConfig { range_threshold: 0.25, doppler_threshold: 0.25, min_neighbors: 2 }, "
    "elevation_interp: ElevationInterpConfig { range_threshold: 5.0, doppler_threshold: 0.25, "
    "missing_elevations: [] }, mirror: MirrorConfig { enabled: false, "
    "group_addr: \"224.0.0.1:5555\", bind_addr: \"127.0.0.1:0\" }, frame_assembler: "
    "FrameAssemblerConfig { filter_invalid_points: true }, eval: EvalConfig { enabled: false, "
    "report_dir: \"./reports\" }, sdl: SdlConfig { target_addr: \"192.168.1.128:1234\", "
    "timeout_sec: 10.0, max_retries: 5 } }";

// Appends `name` to the source tree's tests/data/config as given; nothing checks that the file
// exists.
inline std::string data_path(std::string_view name) {
  return std::string(TAMSIO_SOURCE_DIR) + "/tests/data/config/" + std::string(name);
}

// A directory of its own for each test process, removed with the object.
class ScratchDir {
 public:
  // Keyed by process id, so parallel test processes stay apart, but two ScratchDir objects in one
  // process share a directory and the first destroyed removes it for both.
  ScratchDir()
      : dir_(std::filesystem::temp_directory_path() /
             ("tamsio_config_" + std::to_string(::getpid()))) {
    // Succeeds if the directory already exists, so files left by an earlier process with the same
    // id are kept.
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a failed removal
    // is ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(std::string_view name, std::string_view content) const {
    const auto path = dir_ / std::string(name);
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete when the path returns; a failed open goes unreported.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Only builds the path and creates nothing, so a test can name a missing file.
  std::string path(std::string_view name) const { return (dir_ / std::string(name)).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace tamsio::nimbar::testing
