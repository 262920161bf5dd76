// The Python class NimbarConfig: one NimbarConfig record with a setter per
// field, a JSON loader and the text form as its representation. Arguments are
// converted by the module's shared rules (python/arguments.hpp): a bool setter
// refuses 1, an integer out of its field's range raises OverflowError and
// leaves the field unchanged.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>


#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_client/nimbar_config.hpp"
#include "python/arguments.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

using nimbar::NimbarConfig;
// Size of the channel mask built by set_real_only_channels. It matches the eight-entry iq_mask
// array of DspConfig, so valid indices are 0 to 7.
constexpr size_t kChannels = 8;

// A real number rounded to a 32-bit float.
float to_single(py::handle value, const char* arg) { return static_cast<float>(to_real(value, arg)); }

// Registers a one-argument method that converts any Python object with to_single and passes the
// float to `set`. The conversion runs before `set` is called, so a conversion that throws leaves
// the record untouched.
template <class F>
void def_float(py::class_<NimbarConfig>& cls, const char* doc, const char* name, F set) {
  // The parameter is a py::object rather than a float so that the module's own conversion rules
  // apply instead of pybind11's built-in caster. The Python keyword is always "v".
  cls.def(name, [set](NimbarConfig& c, py::object v) { set(c, to_single(v, "v")); },
          py::arg("v"), doc);
}

// Same shape as def_float, but the value goes through to_bool, so the module's stricter rule
// refuses 1 instead of taking it as True.
template <class F>
void def_bool(py::class_<NimbarConfig>& cls, const char* doc, const char* name, F set) {
  cls.def(name, [set](NimbarConfig& c, py::object v) { set(c, to_bool(v, "v")); }, py::arg("v"), doc);
}

// T chooses the range that to_integer enforces before `set` runs: with uint8_t, 255 is stored and
// 256 raises OverflowError.
template <class T, class F>
void def_unsigned(py::class_<NimbarConfig>& cls, const char* doc, const char* name, F set) {
  cls.def(name, [set](NimbarConfig& c, py::object v) { set(c, to_integer<T>(v, "v")); },
          py::arg("v"), doc);
}

// Text setters take the keyword name as `arg`, so the same name ("v" or "path") appears in py::arg
// and in the message of a failed to_utf8 conversion.
template <class F>
void def_text(py::class_<NimbarConfig>& cls, const char* doc, const char* name, const char* arg,
              F set) {
  // `arg` is captured by value as a pointer; every caller passes a string literal, which outlives
  // the registered method.
  cls.def(name, [set, arg](NimbarConfig& c, py::object v) { set(c, to_utf8(v, arg)); }, py::arg(arg),
          doc);
}

}  // namespace

// Registers NimbarConfig on `m`: a default constructor, the static JSON loader, __repr__, and one
// setter per field grouped by configuration section. Setters only convert and store. Range checks
// such as the bandwidth and field-of-view limits run when DspSettings::create validates the dsp
// section.
void init_config(py::module_& m) {
  // Each docstring starts with a "name(args)\n--\n\n" line, the form from which CPython derives
  // the method's text signature.
  py::class_<NimbarConfig> cls(
      m, "NimbarConfig",
      "NimbarConfig()\n--\n\n"
      "Configuration for the Nimbar LiDAR pipeline.\n\n"
      "Construct either from a JSON file or with defaults and setters.");

  // Every field starts at its struct default; in the dsp section that means a 2 GHz bandwidth and
  // a 22.5-degree elevation field of view.
  cls.def(py::init<>(), "__init__($self)\n--\n\nCreate a configuration with every field at its default.");

  // Static, so Python calls it on the class. The path is converted to UTF-8 text before the loader
  // sees it.
  cls.def_static(
      "from_json",
      [](py::object path) {
        // A failure's whole chain is logged by the loader before it is raised.
        auto config = NimbarConfig::from_json(to_utf8(path, "path"));
        // The loader returns either the record or an error. The error branch raises ValueError
        // instead of returning None.
        if (!config) {
          // Set from the whole text: a path may hold characters a C string cannot.
          PyErr_SetObject(PyExc_ValueError, py::str(config.error().chain()).ptr());
          // The Python error is already set, so error_already_set carries it through pybind11
          // unchanged instead of building a new exception.
          throw py::error_already_set();
        }
        // The loaded record is moved out of the result and returned by value, so Python receives a
        // new NimbarConfig instance.
        return std::move(*config);
      },
      py::arg("path"),
      "from_json(path)\n--\n\n"
      "Load a NimbarConfig from a JSON file.\n"
      "Missing fields default to their standard values.\n\n"
      "Example:\n"
      "    config = NimbarConfig.from_json(\"config.json\")\n"
      "    client = NimbarClient(config)");

  // repr() shows the record's to_text form, so printing a config in Python shows the fields as the
  // C++ side formats them.
  cls.def("__repr__", [](const NimbarConfig& c) { return c.to_text(); },
          "__repr__($self)\n--\n\nString representation of the config for debugging.");

  // ---- receiver ----
  def_text(cls,
           "set_bind_addr($self, v)\n--\n\n"
           "Set the UDP bind address including port (e.g. \"0.0.0.0:5678\")",
           "set_bind_addr", "v",
           [](NimbarConfig& c, std::string v) { c.receiver.multicast.bind_addr = std::move(v); });
  // Address setters store the text as given; nothing here parses the address or checks the port.
  def_text(cls,
           "set_group_addr($self, v)\n--\n\n"
           "Set the multicast group address (e.g. \"224.0.0.0\")",
           "set_group_addr", "v",
           [](NimbarConfig& c, std::string v) { c.receiver.multicast.group_addr = std::move(v); });
  def_text(cls,
           "set_interface_addr($self, v)\n--\n\n"
           "Set the network interface address (e.g. \"0.0.0.0\" for default)",
           "set_interface_addr", "v", [](NimbarConfig& c, std::string v) {
             c.receiver.multicast.interface_addr = std::move(v);
           });
  // Stored unparsed like the other addresses; each call replaces any earlier source address.
  def_text(cls,
           "set_source_addr($self, v)\n--\n\n"
           "Accept datagrams only from the sensor at this IPv4 address (e.g. \"192.168.1.128\"):\n"
           "the group is joined for this source only, and datagrams from any other sender\n"
           "are dropped and counted (NimbarClientStats.foreign_datagrams). Default: any source.",
           "set_source_addr", "v",
           [](NimbarConfig& c, std::string v) { c.receiver.multicast.source_addr = std::move(v); });
  def_bool(cls,
           "set_use_msg_timestamp($self, v)\n--\n\n"
           "Use timestamps from received packets instead of system time on receipt.",
           "set_use_msg_timestamp", [](NimbarConfig& c, bool v) { c.receiver.use_msg_timestamp = v; });
  // Counts and sizes take uint64_t, so any non-negative integer up to 2^64 − 1 is accepted and a
  // negative one raises OverflowError.
  def_unsigned<uint64_t>(
      cls,
      "set_batch_size($self, v)\n--\n\n"
      "Maximum number of peaks messages per batch before flushing to the pipeline.",
      "set_batch_size", [](NimbarConfig& c, uint64_t v) { c.receiver.batch_size = v; });
  def_unsigned<uint64_t>(cls,
                         "set_recv_buffer_size($self, v)\n--\n\n"
                         "Size of the pre-allocated UDP receive buffer in bytes.",
                         "set_recv_buffer_size",
                         [](NimbarConfig& c, uint64_t v) { c.receiver.recv_buffer_size = v; });
  def_unsigned<uint64_t>(cls,
                         "set_receiver_channel_capacity($self, v)\n--\n\n"
                         "Channel capacity for batched messages from receiver to pipeline.",
                         "set_receiver_channel_capacity",
                         [](NimbarConfig& c, uint64_t v) { c.receiver.channel_capacity = v; });

  // ---- dsp ----
  def_unsigned<uint16_t>(cls,
                         "set_peaks_per_frame($self, v)\n--\n\n"
                         "Number of peaks sampled per frame.\n"
                         "Omit calling this setter to use the sensor default.",
                         "set_peaks_per_frame",
                         [](NimbarConfig& c, uint16_t v) { c.dsp.peaks_per_frame = v; });
  // pfa is optional in DspConfig. Calling this setter makes it present, which is what makes
  // DspSettings::create compute an SNR threshold. A value outside [1e-6, 1e-3] is stored and later
  // only warned about.
  def_float(cls,
            "set_pfa($self, v)\n--\n\n"
            "Probability of False Alarm for optional SNR thresholding.\n"
            "Recommended range: [1e-6, 1e-3].",
            "set_pfa", [](NimbarConfig& c, float v) { c.dsp.pfa = v; });
  // Defined by hand rather than through a helper because it turns a list of indices into the whole
  // eight-entry mask.
  cls.def(
      "set_real_only_channels",
      [](NimbarConfig& c, py::object channels) {
        // Each list element is converted to uint8_t under the module's rules, so a value above 255
        // fails here before the mask is touched.
        const std::vector<uint8_t> indices = to_integer_list<uint8_t>(channels, "channels");
        // Starting from all true means every unlisted channel keeps complex FFT. Each call
        // therefore rebuilds the mask from scratch instead of adding to an earlier one.
        std::array<bool, kChannels> mask;
        mask.fill(true);
        // Example: [1, 3, 9] clears entries 1 and 3, logs a warning for 9 and leaves the rest
        // true. A repeated index just clears the same entry again.
        for (const uint8_t index : indices) {
          if (index < kChannels) {
            mask[index] = false;
          } else {
            TLOG_WARN(kConfigPyLogTarget, "set_real_only_channels: invalid channel index {} (must be 0-7), ignored",
                      index);
          }
        }
        // The mask is assigned only after the loop, so the whole array is replaced at once; an
        // empty list restores complex FFT on all channels.
        c.dsp.iq_mask = mask;
      },
      py::arg("channels"),
      "set_real_only_channels($self, channels)\n--\n\n"
      "Channel indices (0-7) that use real-only FFT.\n"
      "Omitted channels use complex FFT (default).");
  // Only the path is stored; reading the file is left to whoever builds settings from this record.
  def_text(cls,
           "set_vel_corr_file($self, path)\n--\n\n"
           "Path to velocity correction coefficients file (CSV: 128 rows \xc3\x97 6 columns).",
           "set_vel_corr_file", "path",
           [](NimbarConfig& c, std::string v) { c.dsp.vel_corr_file = std::move(v); });
  // Multiplies the velocity correction term. A factor of 0 turns correction off in point
  // generation even when tables are loaded.
  def_float(cls, "set_vel_corr_factor($self, v)\n--\n\nVelocity correction multiplier.",
            "set_vel_corr_factor", [](NimbarConfig& c, float v) { c.dsp.vel_corr_factor = v; });
  def_text(cls,
           "set_refl_scale_file($self, path)\n--\n\n"
           "Path to reflectance scale factors file (CSV: 128 values, one per elevation).",
           "set_refl_scale_file", "path",
           [](NimbarConfig& c, std::string v) { c.dsp.refl_scale_file = std::move(v); });
  // Not range-checked here; validate_dsp_config later rejects anything outside [5e8, 1e10] Hz,
  // including NaN.
  def_float(cls, "set_bandwidth_hz($self, v)\n--\n\nChirp sweep bandwidth in Hz.",
            "set_bandwidth_hz", [](NimbarConfig& c, float v) { c.dsp.bandwidth_hz = v; });
  // Must lie inside (0, 180) degrees to pass validate_dsp_config; DspSettings::create converts it
  // to radians.
  def_float(cls, "set_elevation_fov_deg($self, v)\n--\n\nElevation field of view in degrees.",
            "set_elevation_fov_deg", [](NimbarConfig& c, float v) { c.dsp.elevation_fov_deg = v; });
  // When true, point generation replaces each range with its absolute value.
  def_bool(cls,
           "set_force_positive_range($self, v)\n--\n\n"
           "[DEBUG] Force always-positive range output.\n"
           "WARNING: Temporary Nimbar development flag \xe2\x80\x94 do not use in production.",
           "set_force_positive_range",
           [](NimbarConfig& c, bool v) { c.dsp.force_positive_range = v; });
  // Stored into an optional, so calling the setter, even with 0, makes the field present.
  def_unsigned<uint16_t>(cls,
                         "set_discard_first_n_peaks($self, v)\n--\n\n"
                         "[DEBUG] Discard the first N peaks based on ramp_count (0-indexed).\n"
                         "WARNING: Debug feature for Nimbar dev line scanner mode.",
                         "set_discard_first_n_peaks",
                         [](NimbarConfig& c, uint16_t v) { c.dsp.discard_first_n_peaks = v; });

  // ---- frame assembler ----
  def_bool(cls,
           "set_keep_invalid_points($self, v)\n--\n\n"
           "Keep invalid points (drop_reason != Success) in the assembled point cloud.\n"
           "Default: false (invalid points are filtered out).",
           "set_keep_invalid_points",
           [](NimbarConfig& c, bool v) { c.frame_assembler.filter_invalid_points = !v; });

  // ---- bounds ----
  def_float(cls, "set_range_min($self, v)\n--\n\nMinimum range filter in meters.", "set_range_min",
            [](NimbarConfig& c, float v) { c.bounds.range_min = v; });
  // Bounds are stored as optionals in the units the user gives, and an unset bound does not limit.
  def_float(cls, "set_range_max($self, v)\n--\n\nMaximum range filter in meters.", "set_range_max",
            [](NimbarConfig& c, float v) { c.bounds.range_max = v; });
  def_float(cls, "set_doppler_min($self, v)\n--\n\nMinimum Doppler filter in m/s.",
            "set_doppler_min", [](NimbarConfig& c, float v) { c.bounds.doppler_min = v; });
  def_float(cls, "set_doppler_max($self, v)\n--\n\nMaximum Doppler filter in m/s.",
            "set_doppler_max", [](NimbarConfig& c, float v) { c.bounds.doppler_max = v; });
  // Angle bounds are kept in degrees here; bounds_in_radians converts them before point generation
  // compares them with radian angles.
  def_float(cls, "set_azimuth_deg_min($self, v)\n--\n\nMinimum azimuth filter in degrees.",
            "set_azimuth_deg_min", [](NimbarConfig& c, float v) { c.bounds.azimuth_deg_min = v; });
  def_float(cls, "set_azimuth_deg_max($self, v)\n--\n\nMaximum azimuth filter in degrees.",
            "set_azimuth_deg_max", [](NimbarConfig& c, float v) { c.bounds.azimuth_deg_max = v; });
  def_float(cls, "set_elevation_deg_min($self, v)\n--\n\nMinimum elevation filter in degrees.",
            "set_elevation_deg_min",
            [](NimbarConfig& c, float v) { c.bounds.elevation_deg_min = v; });
  def_float(cls, "set_elevation_deg_max($self, v)\n--\n\nMaximum elevation filter in degrees.",
            "set_elevation_deg_max",
            [](NimbarConfig& c, float v) { c.bounds.elevation_deg_max = v; });

  // ---- spatial outlier filter ----
  def_float(cls,
            "set_spatial_range_threshold($self, v)\n--\n\n"
            "Range threshold for spatial outlier filter in meters.",
            "set_spatial_range_threshold",
            [](NimbarConfig& c, float v) { c.spatial_filter.range_threshold = v; });
  def_float(cls,
            "set_spatial_doppler_threshold($self, v)\n--\n\n"
            "Doppler threshold for spatial outlier filter in m/s.",
            "set_spatial_doppler_threshold",
            [](NimbarConfig& c, float v) { c.spatial_filter.doppler_threshold = v; });
  // With uint8_t, 255 is the largest neighbour count accepted and 300 is refused.
  def_unsigned<uint8_t>(
      cls,
      "set_spatial_min_neighbors($self, v)\n--\n\n"
      "Minimum number of neighbors for a point to pass the spatial outlier filter.",
      "set_spatial_min_neighbors",
      [](NimbarConfig& c, uint8_t v) { c.spatial_filter.min_neighbors = v; });

  // ---- elevation interpolation ----
  def_float(cls,
            "set_interp_range_threshold($self, v)\n--\n\n"
            "Range threshold for elevation interpolation in meters.",
            "set_interp_range_threshold",
            [](NimbarConfig& c, float v) { c.elevation_interp.range_threshold = v; });
  def_float(cls,
            "set_interp_doppler_threshold($self, v)\n--\n\n"
            "Doppler threshold for elevation interpolation in m/s.",
            "set_interp_doppler_threshold",
            [](NimbarConfig& c, float v) { c.elevation_interp.doppler_threshold = v; });
  // The converted list replaces the stored one outright. Values are limited to 0–255 by the
  // uint8_t conversion, but neither evenness nor duplicates are checked here.
  cls.def(
      "set_missing_elevations",
      [](NimbarConfig& c, py::object v) {
        c.elevation_interp.missing_elevations = to_integer_list<uint8_t>(v, "v");
      },
      py::arg("v"),
      "set_missing_elevations($self, v)\n--\n\n"
      "Missing elevation indices to interpolate (must be even: 0, 2, 4, \xe2\x80\xa6 254).\n"
      "Setting this enables elevation interpolation. Default: disabled (empty list).");

  // ---- mirror ----
  def_bool(cls,
           "set_mirror_peaks($self, v)\n--\n\n"
           "Enable multicast mirroring of raw peaks for external logging.",
           "set_mirror_peaks", [](NimbarConfig& c, bool v) { c.mirror.enabled = v; });
  // Mirror addresses carry their port in the text and are stored unparsed, like the receiver's.
  def_text(cls,
           "set_mirror_group_addr($self, v)\n--\n\n"
           "Multicast group address for peaks mirroring (e.g. \"224.0.0.1:5555\").",
           "set_mirror_group_addr", "v",
           [](NimbarConfig& c, std::string v) { c.mirror.group_addr = std::move(v); });
  def_text(cls,
           "set_mirror_bind_addr($self, v)\n--\n\n"
           "Bind address for the peaks mirror sender (e.g. \"127.0.0.1:0\").",
           "set_mirror_bind_addr", "v",
           [](NimbarConfig& c, std::string v) { c.mirror.bind_addr = std::move(v); });

  // ---- evaluation ----
  def_bool(cls,
           "set_eval_mode($self, v)\n--\n\n"
           "Enable timing and drop statistics evaluation with generated reports.",
           "set_eval_mode", [](NimbarConfig& c, bool v) { c.eval.enabled = v; });
  // Stored even while eval mode is off. The two setters are independent, so the order of
  // set_eval_mode and set_report_dir does not matter.
  def_text(cls,
           "set_report_dir($self, v)\n--\n\n"
           "Directory for evaluation report files. Only used when eval mode is enabled.\n"
           "Default: \"./reports\"",
           "set_report_dir", "v",
           [](NimbarConfig& c, std::string v) { c.eval.report_dir = std::move(v); });
}

}  // namespace tamsio::py_bind
