// The configuration's one-line text form: each record as
// `Name { key: value, ... }` in declaration order, text quoted and escaped,
// optionals as `Some(v)` or `None`, lists as `[a, b]`, floats always with a
// fraction (see float_record).
#include <array>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/float_text.hpp"
#include "common/utf8.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence: copied as it is, except the C1 control characters
    // (U+0080 to U+009F), which are escaped like the C0 ones. Bytes that do not
    // form UTF-8 are shown as \x{..}.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + len > text.size() || first_invalid_utf8(text.substr(i, len))) {
      out += fmt::format("\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void append_value(std::string& out, const std::string& v) { append_escaped(out, v); }
void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_value(std::string& out, float v) { out += float_record(v); }
void append_value(std::string& out, uint64_t v) { out += std::to_string(v); }
void append_value(std::string& out, uint16_t v) { out += std::to_string(v); }
void append_value(std::string& out, uint8_t v) { out += std::to_string(v); }

template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(out, *v);
  out += ')';
}

template <class Seq>
void append_list(std::string& out, const Seq& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_value(out, static_cast<std::remove_cvref_t<decltype(item)>>(item));
  }
  out += ']';
}

void append_value(std::string& out, const std::vector<uint8_t>& v) { append_list(out, v); }
void append_value(std::string& out, const std::array<bool, 8>& v) { append_list(out, v); }

// Writes `Name { ` on creation, `key: value` pairs, and ` }` on close().
class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  template <class T>
  Record& field(std::string_view key, const T& value) {
    begin(key);
    append_value(out_, value);
    return *this;
  }
  // A nested record, written by `write(out)`.
  template <class F>
  Record& nested(std::string_view key, F&& write) {
    begin(key);
    write(out_);
    return *this;
  }
  void close() { out_ += " }"; }

 private:
  void begin(std::string_view key) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += key;
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

void write(std::string& out, const udp::MulticastReceiverConfig& c) {
  Record(out, "MulticastReceiverConfig")
      .field("bind_addr", c.bind_addr)
      .field("group_addr", c.group_addr)
      .field("interface_addr", c.interface_addr)
      .close();
}

void write(std::string& out, const ReceiverConfig& c) {
  Record(out, "ReceiverConfig")
      .nested("multicast", [&](std::string& o) { write(o, c.multicast); })
      .field("batch_size", c.batch_size)
      .field("recv_buffer_size", c.recv_buffer_size)
      .field("channel_capacity", c.channel_capacity)
      .field("use_msg_timestamp", c.use_msg_timestamp)
      .field("peaks_per_frame", c.peaks_per_frame)
      .close();
}

void write(std::string& out, const DspConfig& c) {
  Record(out, "DspConfig")
      .field("peaks_per_frame", c.peaks_per_frame)
      .field("pfa", c.pfa)
      .field("iq_mask", c.iq_mask)
      .field("vel_corr_file", c.vel_corr_file)
      .field("vel_corr_factor", c.vel_corr_factor)
      .field("refl_scale_file", c.refl_scale_file)
      .field("bandwidth_hz", c.bandwidth_hz)
      .field("elevation_fov_deg", c.elevation_fov_deg)
      .field("force_positive_range", c.force_positive_range)
      .field("discard_first_n_peaks", c.discard_first_n_peaks)
      .close();
}

void write(std::string& out, const BoundsConfig& c) {
  Record(out, "BoundsConfig")
      .field("range_min", c.range_min)
      .field("range_max", c.range_max)
      .field("doppler_min", c.doppler_min)
      .field("doppler_max", c.doppler_max)
      .field("azimuth_deg_min", c.azimuth_deg_min)
      .field("azimuth_deg_max", c.azimuth_deg_max)
      .field("elevation_deg_min", c.elevation_deg_min)
      .field("elevation_deg_max", c.elevation_deg_max)
      .close();
}

void write(std::string& out, const SpatialOutlierConfig& c) {
  Record(out, "SpatialOutlierConfig")
      .field("range_threshold", c.range_threshold)
      .field("doppler_threshold", c.doppler_threshold)
      .field("min_neighbors", c.min_neighbors)
      .close();
}

void write(std::string& out, const ElevationInterpConfig& c) {
  Record(out, "ElevationInterpConfig")
      .field("range_threshold", c.range_threshold)
      .field("doppler_threshold", c.doppler_threshold)
      .field("missing_elevations", c.missing_elevations)
      .close();
}

void write(std::string& out, const MirrorConfig& c) {
  Record(out, "MirrorConfig")
      .field("enabled", c.enabled)
      .field("group_addr", c.group_addr)
      .field("bind_addr", c.bind_addr)
      .close();
}

void write(std::string& out, const FrameAssemblerConfig& c) {
  Record(out, "FrameAssemblerConfig").field("filter_invalid_points", c.filter_invalid_points).close();
}

void write(std::string& out, const EvalConfig& c) {
  Record(out, "EvalConfig").field("enabled", c.enabled).field("report_dir", c.report_dir).close();
}

void write(std::string& out, const SdlConfig& c) {
  Record(out, "SdlConfig")
      .field("target_addr", c.target_addr)
      .field("timeout_sec", c.timeout_sec)
      .field("max_retries", c.max_retries)
      .close();
}

}  // namespace

std::string NimbarConfig::to_text() const {
  std::string out;
  out.reserve(1400);
  Record(out, "NimbarConfig")
      .nested("receiver", [&](std::string& o) { write(o, receiver); })
      .nested("dsp", [&](std::string& o) { write(o, dsp); })
      .nested("bounds", [&](std::string& o) { write(o, bounds); })
      .nested("spatial_filter", [&](std::string& o) { write(o, spatial_filter); })
      .nested("elevation_interp", [&](std::string& o) { write(o, elevation_interp); })
      .nested("mirror", [&](std::string& o) { write(o, mirror); })
      .nested("frame_assembler", [&](std::string& o) { write(o, frame_assembler); })
      .nested("eval", [&](std::string& o) { write(o, eval); })
      .nested("sdl", [&](std::string& o) { write(o, sdl); })
      .close();
  return out;
}

}  // namespace tamsio::nimbar
