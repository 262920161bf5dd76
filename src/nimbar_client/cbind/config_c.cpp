// The C face of NimbarConfig: creation, JSON loading and writing, release and
// one setter per field. Every setter ignores a NULL handle; string setters also
// ignore NULL and non-UTF-8 strings; what is ignored is recorded for
// tamsio_last_error. Nothing here validates.
#include <array>
#include <cstddef>
#include <cstdint>

#include <string>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"
#include "nimbar_client/cbind/config_handle.hpp"
#include "tamsio_api.h"

using tamsio::kConfigCppLogTarget;

using tamsio::c_guard;
using tamsio::cbind::set_last_error;
using tamsio::nimbar::NimbarConfig;

namespace {

// Logs `text` at error level and records it.
void fail_config(std::string text) {
  // Logging comes first because the next line moves `text` away; swapping the two would log a
  // moved-from string.
  TLOG_ERROR(kConfigCppLogTarget, "{}", text);
  set_last_error(std::move(text));
}

// At most this many bytes of a missing-elevations list are taken.
constexpr size_t kMaxMissingElevations = 128;
// Width of the channel mask built by nimbar_config_set_real_only_channels; the whole array is
// assigned to dsp.iq_mask, so the two must have the same length.
constexpr size_t kChannels = 8;

// Records that `function` ignored its input.
void ignored(const char* function, const char* what) {
  // For example, `ignored("nimbar_config_set_pfa", "null config")` records "nimbar_config_set_pfa:
  // null config ignored".
  set_last_error(fmt::format("{}: {} ignored", function, what));
}

// Runs `set` on the handle's record unless the handle is NULL.
template <class F>
void with_config(const char* function, NimbarConfigHandle* handle, F&& set) {
  c_guard(function, [&] {
    // A NULL handle changes nothing; `set` is not called and the call only records which function
    // got it, for tamsio_last_error.
    if (handle) {
      set(handle->config);
    } else {
      ignored(function, "null config");
    }
  });
}

// True for a non-NULL string that is valid UTF-8; `function` records the others.
bool usable_text(const char* function, const char* text) {
  // NULL is checked first because the UTF-8 check reads the string.
  if (!text) {
    ignored(function, "null string");
    return false;
  }
  // A rejected string leaves the field it was meant for unchanged; the caller learns of it only
  // through the recorded message.
  if (!tamsio::is_valid_utf8(text)) {
    ignored(function, "string with invalid UTF-8");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

NimbarConfigHandle* nimbar_config_new(void) {
  // The new handle holds a default-constructed NimbarConfig and belongs to the caller until
  // nimbar_config_free.
  return c_guard("nimbar_config_new", [] { return new NimbarConfigHandle{}; });
}

NimbarConfigHandle* nimbar_config_from_json(const char* path) {
  return c_guard("nimbar_config_from_json", [&]() -> NimbarConfigHandle* {
    // Both input failures return NULL after logging and recording the message through fail_config,
    // so no loader call happens for them.
    if (!path) {
      fail_config("nimbar_config_from_json: null path pointer");
      return nullptr;
    }
    if (!tamsio::is_valid_utf8(path)) {
      fail_config("nimbar_config_from_json: path contains invalid UTF-8");
      return nullptr;
    }
    // A failure's whole chain is logged by the loader itself.
    auto config = NimbarConfig::from_json(path);
    if (!config) {
      // The log gets only the top message, while the recorded error carries the whole chain for
      // the C caller.
      TLOG_ERROR(kConfigCppLogTarget, "nimbar_config_from_json failed: {}", config.error().message());
      set_last_error(fmt::format("nimbar_config_from_json failed: {}", config.error().chain()));
      return nullptr;
    }
    // The loaded record is moved into a fresh handle that the caller must release with
    // nimbar_config_free.
    return new NimbarConfigHandle{std::move(*config)};
  });
}

void nimbar_config_free(NimbarConfigHandle* config) {
  // Deleting a NULL pointer does nothing, so freeing NULL is harmless; freeing the same handle
  // twice is not.
  c_guard("nimbar_config_free", [&] { delete config; });
}

bool nimbar_config_to_json(const NimbarConfigHandle* config, const char* path) {
  return c_guard("nimbar_config_to_json", [&] {
    // One message names the missing pointer; when both are NULL it says "null config".
    if (!config || !path) {
      fail_config(fmt::format("nimbar_config_to_json: null {}", config ? "path pointer" : "config"));
      return false;
    }
    if (!tamsio::is_valid_utf8(path)) {
      fail_config("nimbar_config_to_json: path contains invalid UTF-8");
      return false;
    }
    // A failure's whole chain is logged by the writer itself.
    auto written = config->config.to_json(path);
    // Unlike nimbar_config_from_json, nothing is logged here; only the chain is recorded, prefixed
    // with the function name.
    if (!written) {
      set_last_error(fmt::format("nimbar_config_to_json: {}", written.error().chain()));
      return false;
    }
    return true;
  });
}

// ---- receiver ------------------------------------------------------------------

void nimbar_config_set_bind_addr(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_bind_addr", config, [&](NimbarConfig& c) {
    // An unusable string leaves the previous address in place rather than clearing it.
    if (usable_text("nimbar_config_set_bind_addr", v)) c.receiver.multicast.bind_addr = v;
  });
}

void nimbar_config_set_group_addr(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_group_addr", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_group_addr", v)) c.receiver.multicast.group_addr = v;
  });
}

void nimbar_config_set_interface_addr(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_interface_addr", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_interface_addr", v)) c.receiver.multicast.interface_addr = v;
  });
}

void nimbar_config_set_source_addr(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_source_addr", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_source_addr", v)) c.receiver.multicast.source_addr = v;
  });
}

void nimbar_config_set_use_msg_timestamp(NimbarConfigHandle* config, bool v) {
  with_config("nimbar_config_set_use_msg_timestamp", config,
              [&](NimbarConfig& c) { c.receiver.use_msg_timestamp = v; });
}

// Sizes are stored as given; zero or huge values are not checked at this point.
void nimbar_config_set_batch_size(NimbarConfigHandle* config, size_t v) {
  with_config("nimbar_config_set_batch_size", config,
              [&](NimbarConfig& c) { c.receiver.batch_size = v; });
}

void nimbar_config_set_recv_buffer_size(NimbarConfigHandle* config, size_t v) {
  with_config("nimbar_config_set_recv_buffer_size", config,
              [&](NimbarConfig& c) { c.receiver.recv_buffer_size = v; });
}

void nimbar_config_set_receiver_channel_capacity(NimbarConfigHandle* config, size_t v) {
  with_config("nimbar_config_set_receiver_channel_capacity", config,
              [&](NimbarConfig& c) { c.receiver.channel_capacity = v; });
}

// ---- dsp ---------------------------------------------------------------------------

void nimbar_config_set_peaks_per_frame(NimbarConfigHandle* config, uint16_t v) {
  // peaks_per_frame in the dsp record; the receiver record has its own field of the same key,
  // which this setter does not touch.
  with_config("nimbar_config_set_peaks_per_frame", config,
              [&](NimbarConfig& c) { c.dsp.peaks_per_frame = v; });
}

void nimbar_config_set_pfa(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_pfa", config, [&](NimbarConfig& c) { c.dsp.pfa = v; });
}

void nimbar_config_set_real_only_channels(NimbarConfigHandle* config, const uint8_t* data,
                                          size_t length) {
  with_config("nimbar_config_set_real_only_channels", config, [&](NimbarConfig& c) {
    // Returning the ignored() call leaves the existing iq_mask untouched.
    if (!data) return ignored("nimbar_config_set_real_only_channels", "null data");
    // Every channel starts true and each listed index turns its entry false. For data {2, 5},
    // length 2, the mask becomes true, true, false, true, true, false, true, true.
    std::array<bool, kChannels> mask;
    mask.fill(true);
    // At most kChannels entries are read, so a longer list is cut at eight. A repeated index
    // clears the same entry again. Length 0 gives an all-true mask.
    const size_t n = length < kChannels ? length : kChannels;
    for (size_t i = 0; i < n; ++i) {
      // An index of 8 or more is logged and recorded, but the valid indices around it still apply.
      // With several bad indices, the last one is the recorded error.
      if (data[i] < kChannels) {
        mask[data[i]] = false;
      } else {
        TLOG_WARN(kConfigCppLogTarget, "nimbar_config_set_real_only_channels: invalid channel index {} ignored",
                  data[i]);
        set_last_error(
            fmt::format("nimbar_config_set_real_only_channels: invalid channel index {} ignored", data[i]));
      }
    }
    // The whole mask is replaced, so channels not listed in this call go back to true.
    c.dsp.iq_mask = mask;
  });
}

void nimbar_config_set_vel_corr_file(NimbarConfigHandle* config, const char* path) {
  with_config("nimbar_config_set_vel_corr_file", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_vel_corr_file", path)) c.dsp.vel_corr_file = path;
  });
}

void nimbar_config_set_vel_corr_factor(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_vel_corr_factor", config,
              [&](NimbarConfig& c) { c.dsp.vel_corr_factor = v; });
}

void nimbar_config_set_refl_scale_file(NimbarConfigHandle* config, const char* path) {
  with_config("nimbar_config_set_refl_scale_file", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_refl_scale_file", path)) c.dsp.refl_scale_file = path;
  });
}

void nimbar_config_set_bandwidth_hz(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_bandwidth_hz", config,
              [&](NimbarConfig& c) { c.dsp.bandwidth_hz = v; });
}

void nimbar_config_set_elevation_fov_deg(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_elevation_fov_deg", config,
              [&](NimbarConfig& c) { c.dsp.elevation_fov_deg = v; });
}

void nimbar_config_set_force_positive_range(NimbarConfigHandle* config, bool v) {
  with_config("nimbar_config_set_force_positive_range", config,
              [&](NimbarConfig& c) { c.dsp.force_positive_range = v; });
}

void nimbar_config_set_discard_first_n_peaks(NimbarConfigHandle* config, uint16_t v) {
  with_config("nimbar_config_set_discard_first_n_peaks", config,
              [&](NimbarConfig& c) { c.dsp.discard_first_n_peaks = v; });
}

// ---- frame assembler ---------------------------------------------------------------

void nimbar_config_set_keep_invalid_points(NimbarConfigHandle* config, bool v) {
  // The C flag is the inverse of the stored one: keeping invalid points means not filtering them,
  // so true stores false.
  with_config("nimbar_config_set_keep_invalid_points", config,
              [&](NimbarConfig& c) { c.frame_assembler.filter_invalid_points = !v; });
}

// ---- bounds --------------------------------------------------------------------------

void nimbar_config_set_range_min(NimbarConfigHandle* config, float v) {
  // Each bound is set alone; nothing here checks that a minimum stays below its maximum.
  with_config("nimbar_config_set_range_min", config, [&](NimbarConfig& c) { c.bounds.range_min = v; });
}

void nimbar_config_set_range_max(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_range_max", config, [&](NimbarConfig& c) { c.bounds.range_max = v; });
}

void nimbar_config_set_doppler_min(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_doppler_min", config,
              [&](NimbarConfig& c) { c.bounds.doppler_min = v; });
}

void nimbar_config_set_doppler_max(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_doppler_max", config,
              [&](NimbarConfig& c) { c.bounds.doppler_max = v; });
}

void nimbar_config_set_azimuth_deg_min(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_azimuth_deg_min", config,
              [&](NimbarConfig& c) { c.bounds.azimuth_deg_min = v; });
}

void nimbar_config_set_azimuth_deg_max(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_azimuth_deg_max", config,
              [&](NimbarConfig& c) { c.bounds.azimuth_deg_max = v; });
}

void nimbar_config_set_elevation_deg_min(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_elevation_deg_min", config,
              [&](NimbarConfig& c) { c.bounds.elevation_deg_min = v; });
}

void nimbar_config_set_elevation_deg_max(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_elevation_deg_max", config,
              [&](NimbarConfig& c) { c.bounds.elevation_deg_max = v; });
}

// ---- spatial outlier filter and elevation interpolation ----------------------------

void nimbar_config_set_spatial_range_threshold(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_spatial_range_threshold", config,
              [&](NimbarConfig& c) { c.spatial_filter.range_threshold = v; });
}

void nimbar_config_set_spatial_doppler_threshold(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_spatial_doppler_threshold", config,
              [&](NimbarConfig& c) { c.spatial_filter.doppler_threshold = v; });
}

// Takes the full 0–255 range of the 8-bit field without checks.
void nimbar_config_set_spatial_min_neighbors(NimbarConfigHandle* config, uint8_t v) {
  with_config("nimbar_config_set_spatial_min_neighbors", config,
              [&](NimbarConfig& c) { c.spatial_filter.min_neighbors = v; });
}

void nimbar_config_set_interp_range_threshold(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_interp_range_threshold", config,
              [&](NimbarConfig& c) { c.elevation_interp.range_threshold = v; });
}

void nimbar_config_set_interp_doppler_threshold(NimbarConfigHandle* config, float v) {
  with_config("nimbar_config_set_interp_doppler_threshold", config,
              [&](NimbarConfig& c) { c.elevation_interp.doppler_threshold = v; });
}

void nimbar_config_set_missing_elevations(NimbarConfigHandle* config, const uint8_t* data,
                                          size_t length) {
  with_config("nimbar_config_set_missing_elevations", config, [&](NimbarConfig& c) {
    // A NULL pointer is refused even when length is 0, so clearing the list needs a non-NULL
    // pointer with length 0.
    if (!data) return ignored("nimbar_config_set_missing_elevations", "null data");
    // The list is capped at kMaxMissingElevations. A length of 200 keeps the first 128 bytes, and
    // length 0 empties the list.
    const size_t n = length < kMaxMissingElevations ? length : kMaxMissingElevations;
    // The old list is replaced entirely, not appended to.
    c.elevation_interp.missing_elevations.assign(data, data + n);
  });
}

// ---- mirror and evaluation -----------------------------------------------------------

void nimbar_config_set_mirror_peaks(NimbarConfigHandle* config, bool v) {
  // Only the enabled flag is set; the group and bind addresses keep whatever they held.
  with_config("nimbar_config_set_mirror_peaks", config, [&](NimbarConfig& c) { c.mirror.enabled = v; });
}

void nimbar_config_set_mirror_group_addr(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_mirror_group_addr", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_mirror_group_addr", v)) c.mirror.group_addr = v;
  });
}

void nimbar_config_set_mirror_bind_addr(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_mirror_bind_addr", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_mirror_bind_addr", v)) c.mirror.bind_addr = v;
  });
}

void nimbar_config_set_eval_mode(NimbarConfigHandle* config, bool v) {
  with_config("nimbar_config_set_eval_mode", config, [&](NimbarConfig& c) { c.eval.enabled = v; });
}

// Like the other string setters, a NULL or non-UTF-8 directory keeps the previous report_dir.
void nimbar_config_set_report_dir(NimbarConfigHandle* config, const char* v) {
  with_config("nimbar_config_set_report_dir", config, [&](NimbarConfig& c) {
    if (usable_text("nimbar_config_set_report_dir", v)) c.eval.report_dir = v;
  });
}

}  // extern "C"
