// Writing a NimbarConfig as JSON: every section and key in declaration order,
// absent optionals as null, floats in the shortest text that reads back to the
// same 32-bit float. What from_json reads back to the same record.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <fmt/format.h>

#include "common/float_text.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar {
namespace {

constexpr const char* kTarget = "nimbar_client::nimbar_config";

class JsonOut {
 public:
  explicit JsonOut(bool allow_non_finite) : writer_(buffer_), allow_non_finite_(allow_non_finite) {
    writer_.SetIndent(' ', 2);
    writer_.SetFormatOptions(rapidjson::kFormatSingleLineArray);
  }

  // The first float that JSON cannot hold, as "`path` is inf".
  std::optional<std::string> error;

  void begin(std::string_view key) {
    key_(key);
    writer_.StartObject();
    path_.push_back(std::string(key));
  }
  void begin_root() { writer_.StartObject(); }
  void end() {
    writer_.EndObject();
    if (!path_.empty()) path_.pop_back();
  }

  void field(std::string_view key, const std::string& v) {
    key_(key);
    writer_.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  }
  void field(std::string_view key, bool v) {
    key_(key);
    writer_.Bool(v);
  }
  void field(std::string_view key, uint64_t v) {
    key_(key);
    writer_.Uint64(v);
  }
  void field(std::string_view key, float v) {
    key_(key);
    number(key, v);
  }
  template <class T>
  void field(std::string_view key, const std::optional<T>& v) {
    if (!v) {
      key_(key);
      writer_.Null();
      return;
    }
    if constexpr (std::is_same_v<T, uint16_t>) {
      field(key, uint64_t{*v});
    } else {
      field(key, *v);
    }
  }
  void field(std::string_view key, uint8_t v) { field(key, uint64_t{v}); }
  template <class Seq>
  void list(std::string_view key, const Seq& items) {
    key_(key);
    writer_.StartArray();
    for (const auto& item : items) {
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, bool>) {
        writer_.Bool(item);
      } else {
        writer_.Uint64(item);
      }
    }
    writer_.EndArray();
  }

  std::string text() const { return std::string(buffer_.GetString(), buffer_.GetSize()) + "\n"; }

 private:
  void key_(std::string_view key) { writer_.Key(key.data(), static_cast<rapidjson::SizeType>(key.size())); }

  void number(std::string_view key, float v) {
    if (std::isfinite(v)) {
      const std::string text = float_record(v);
      writer_.RawValue(text.data(), text.size(), rapidjson::kNumberType);
      return;
    }
    if (!error && !allow_non_finite_) {
      std::string path;
      for (const auto& p : path_) path += p + ".";
      error = fmt::format("`{}{}` is {}, which JSON cannot hold", path, key, float_plain(v));
    }
    const std::string_view text = std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
    writer_.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  }

  rapidjson::StringBuffer buffer_;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer_;
  bool allow_non_finite_;
  std::vector<std::string> path_;
};

}  // namespace

Result<std::string> NimbarConfig::to_json_text(bool allow_non_finite) const {
  JsonOut o(allow_non_finite);
  o.begin_root();

  o.begin("receiver");
  o.begin("multicast");
  o.field("bind_addr", receiver.multicast.bind_addr);
  o.field("group_addr", receiver.multicast.group_addr);
  o.field("interface_addr", receiver.multicast.interface_addr);
  o.end();
  o.field("batch_size", receiver.batch_size);
  o.field("recv_buffer_size", receiver.recv_buffer_size);
  o.field("channel_capacity", receiver.channel_capacity);
  o.field("use_msg_timestamp", receiver.use_msg_timestamp);
  o.field("peaks_per_frame", receiver.peaks_per_frame);
  o.end();

  o.begin("dsp");
  o.field("peaks_per_frame", dsp.peaks_per_frame);
  o.field("pfa", dsp.pfa);
  o.list("iq_mask", dsp.iq_mask);
  o.field("vel_corr_file", dsp.vel_corr_file);
  o.field("vel_corr_factor", dsp.vel_corr_factor);
  o.field("refl_scale_file", dsp.refl_scale_file);
  o.field("bandwidth_hz", dsp.bandwidth_hz);
  o.field("elevation_fov_deg", dsp.elevation_fov_deg);
  o.field("force_positive_range", dsp.force_positive_range);
  o.field("discard_first_n_peaks", dsp.discard_first_n_peaks);
  o.end();

  o.begin("bounds");
  o.field("range_min", bounds.range_min);
  o.field("range_max", bounds.range_max);
  o.field("doppler_min", bounds.doppler_min);
  o.field("doppler_max", bounds.doppler_max);
  o.field("azimuth_deg_min", bounds.azimuth_deg_min);
  o.field("azimuth_deg_max", bounds.azimuth_deg_max);
  o.field("elevation_deg_min", bounds.elevation_deg_min);
  o.field("elevation_deg_max", bounds.elevation_deg_max);
  o.end();

  o.begin("spatial_filter");
  o.field("range_threshold", spatial_filter.range_threshold);
  o.field("doppler_threshold", spatial_filter.doppler_threshold);
  o.field("min_neighbors", spatial_filter.min_neighbors);
  o.end();

  o.begin("elevation_interp");
  o.field("range_threshold", elevation_interp.range_threshold);
  o.field("doppler_threshold", elevation_interp.doppler_threshold);
  o.list("missing_elevations", elevation_interp.missing_elevations);
  o.end();

  o.begin("mirror");
  o.field("enabled", mirror.enabled);
  o.field("group_addr", mirror.group_addr);
  o.field("bind_addr", mirror.bind_addr);
  o.end();

  o.begin("frame_assembler");
  o.field("filter_invalid_points", frame_assembler.filter_invalid_points);
  o.end();

  o.begin("eval");
  o.field("enabled", eval.enabled);
  o.field("report_dir", eval.report_dir);
  o.end();

  o.begin("sdl");
  o.field("target_addr", sdl.target_addr);
  o.field("timeout_sec", sdl.timeout_sec);
  o.field("max_retries", sdl.max_retries);
  o.end();

  o.end();
  if (o.error) return Error(*o.error);
  return o.text();
}

Result<void> NimbarConfig::to_json(const std::string& path) const {
  auto result = [&]() -> Result<void> {
    const std::string context = fmt::format("Failed to write config file: {}", path);
    auto text = to_json_text();
    if (!text) return Error::wrap(context, std::move(text).error());
    if (path.find('\0') != std::string::npos) {
      return Error::wrap(context, Error("file name contained an unexpected NUL byte"));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::wrap(context, Error(os_error_text(errno)));
    std::string_view rest = *text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return Error::wrap(context, Error(os_error_text(err)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return Error::wrap(context, Error(os_error_text(errno)));
    return {};
  }();
  if (!result) TLOG_ERROR(kTarget, "{}", result.error().chain());
  return result;
}

}  // namespace tamsio::nimbar
