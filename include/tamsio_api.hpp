// tamsio_api.hpp: the C++ face of the Nimbar LiDAR host kit.
//
// Header-only, C++20, over the C interface of tamsio_api.h alone: a program
// built with it depends only on the library's C ABI. Configurations, clients,
// recorders and playbacks own a C handle, released with the object; they move
// but do not copy, and a moved-from one holds nothing: a call on it that needs
// its handle throws. Frames are plain values that own their points. Every
// failure throws one exception type, tamsio_api::Error, whose text is the
// library's own (tamsio_last_error()). Calls on one object must not overlap
// (except NimbarClient::stop, which ends a receive on another thread);
// different objects are independent.
#ifndef TAMSIO_API_HPP
#define TAMSIO_API_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsio_api.h"

namespace tamsio_api {

// What every failure throws: the library's text for the failed call, which
// begins with the C function's name ("tamsio_playback_open_file: ...").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Installs the process-wide logger (standard error, filtered by TAMSIO_LOG).
// Call at most once per process; until then nothing is logged.
inline void init_logging() { tamsio_log_init_c(); }

namespace detail {

// Throws the calling thread's latest failure text of the library.
[[noreturn]] inline void throw_last_error() { throw Error(tamsio_last_error()); }

// `text` as a NUL-terminated copy for `function`. A NUL byte inside would cut
// the text short without a word, so it is refused.
inline std::string c_text(const char* function, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw Error(std::string(function) + ": text contains a NUL byte");
  }
  return std::string(text);
}

// True when `text` is well-formed UTF-8: no overlong forms, surrogates or code
// points above U+10FFFF (the library's own rule for the texts it accepts).
inline bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A wait for the C functions, in whole milliseconds: rounded up, a negative
// duration as 0 (it has passed already), capped at the largest int32_t.
template <class Rep, class Period>
int32_t wait_ms(std::chrono::duration<Rep, Period> timeout) {
  using Ms = std::chrono::duration<double, std::milli>;
  const double ms = std::chrono::duration_cast<Ms>(timeout).count();
  if (!(ms > 0)) return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  return ms >= kMax ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(ms + 0.999999);
}

// A byte to point at where a C function wants a non-NULL pointer for an empty
// array (NULL would mean "do nothing" there).
inline const uint8_t kNoBytes[1] = {0};

// Receive buffers start here and grow to the size a frame asks for.
inline constexpr size_t kFirstBufferBytes = 64 * 1024;
// Frame messages read back from files are at most a record (64 MiB); the
// buffer stops doubling past twice that.
inline constexpr size_t kLargestMessageBytes = size_t{128} * 1024 * 1024;

}  // namespace detail

// ==== Frames =================================================================

// One point-cloud frame, decoded from its Cap'n Proto message: the header, the
// point records in frame order (std::span views), each point field as a
// contiguous column, and the message itself (what a Recorder writes). Owns all
// of it; a moved-from frame has no points and no message.
class Frame {
 public:
  // Decodes the frame message at the start of `message` (bytes after it are
  // kept but ignored) and takes the bytes. Throws Error when they are not a
  // readable frame message.
  explicit Frame(std::vector<uint8_t> message) : message_(std::move(message)) { read_message(); }
  // Decodes a copy of the bytes.
  static Frame decode(std::span<const uint8_t> message) {
    return Frame(std::vector<uint8_t>(message.begin(), message.end()));
  }

  const TamsioFrameHeader& header() const noexcept { return header_; }
  uint32_t frame_index() const noexcept { return header_.frame_index; }
  // Frame time in nanoseconds since the Unix epoch. Throws Error when it does
  // not fit in int64_t (before 1677-09-21 or after 2262-04-11).
  int64_t timestamp_ns() const {
    int64_t ns = 0;
    if (tamsio_frame_timestamp_ns(&header_, &ns) != 1) detail::throw_last_error();
    return ns;
  }
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp() const {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(timestamp_ns()));
  }

  size_t size() const noexcept { return points_.size(); }
  bool empty() const noexcept { return points_.empty(); }
  // Points whose drop reason is TAMSIO_DROP_VALID.
  size_t valid_count() const noexcept {
    return static_cast<size_t>(std::count(drop_reason_.begin(), drop_reason_.end(), uint16_t{TAMSIO_DROP_VALID}));
  }
  std::span<const TamsioFramePoint> points() const noexcept { return points_; }
  const TamsioFramePoint& operator[](size_t i) const noexcept { return points_[i]; }
  auto begin() const noexcept { return points_.begin(); }
  auto end() const noexcept { return points_.end(); }

  // Columns: element i is the field of point i.
  std::span<const float> x() const noexcept { return x_; }
  std::span<const float> y() const noexcept { return y_; }
  std::span<const float> z() const noexcept { return z_; }
  std::span<const float> radial_vel() const noexcept { return radial_vel_; }
  std::span<const float> snr_linear() const noexcept { return snr_linear_; }
  std::span<const float> calibrated_reflectance() const noexcept { return calibrated_reflectance_; }
  std::span<const float> noise_mean_estimate() const noexcept { return noise_mean_estimate_; }
  std::span<const float> min_ramp_snr() const noexcept { return min_ramp_snr_; }
  std::span<const int32_t> nanosecs_since_frame() const noexcept { return nanosecs_since_frame_; }
  std::span<const uint32_t> point_index() const noexcept { return point_index_; }
  std::span<const uint16_t> drop_reason() const noexcept { return drop_reason_; }
  // The scan position unpacked from point_index: azimuth column, elevation index.
  std::span<const uint16_t> azimuth_idx() const noexcept { return azimuth_idx_; }
  std::span<const uint16_t> elevation_idx() const noexcept { return elevation_idx_; }

  // The frame's message bytes, as received or read back.
  std::span<const uint8_t> message() const noexcept { return message_; }

 private:
  void read_message() {
    // A point takes 42 bytes of its message, so this capacity holds every
    // point of an ordinary message in one pass; a denser one is read again.
    points_.resize(message_.size() / 42 + 1);
    int64_t count = 0;
    for (;;) {
      count = tamsio_frame_decode(message_.data(), message_.size(), &header_, points_.data(), points_.size());
      if (count < 0) detail::throw_last_error();
      if (static_cast<uint64_t>(count) <= points_.size()) break;
      points_.resize(static_cast<size_t>(count));
    }
    points_.resize(static_cast<size_t>(count));
    points_.shrink_to_fit();
    const size_t n = points_.size();
    for (auto* column : {&x_, &y_, &z_, &radial_vel_, &snr_linear_, &calibrated_reflectance_, &noise_mean_estimate_,
                         &min_ramp_snr_}) {
      column->resize(n);
    }
    nanosecs_since_frame_.resize(n);
    point_index_.resize(n);
    drop_reason_.resize(n);
    azimuth_idx_.resize(n);
    elevation_idx_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const TamsioFramePoint& p = points_[i];
      x_[i] = p.x;
      y_[i] = p.y;
      z_[i] = p.z;
      radial_vel_[i] = p.radial_vel;
      snr_linear_[i] = p.snr_linear;
      calibrated_reflectance_[i] = p.calibrated_reflectance;
      noise_mean_estimate_[i] = p.noise_mean_estimate;
      min_ramp_snr_[i] = p.min_ramp_snr;
      nanosecs_since_frame_[i] = p.nanosecs_since_frame;
      point_index_[i] = p.point_index;
      drop_reason_[i] = p.drop_reason;
      azimuth_idx_[i] = tamsio_point_azimuth_idx(&p);
      elevation_idx_[i] = tamsio_point_elevation_idx(&p);
    }
  }

  std::vector<uint8_t> message_;
  TamsioFrameHeader header_{};
  std::vector<TamsioFramePoint> points_;
  std::vector<float> x_, y_, z_, radial_vel_, snr_linear_, calibrated_reflectance_, noise_mean_estimate_,
      min_ramp_snr_;
  std::vector<int32_t> nanosecs_since_frame_;
  std::vector<uint32_t> point_index_;
  std::vector<uint16_t> drop_reason_, azimuth_idx_, elevation_idx_;
};

namespace detail {

// One frame through a C "wait into a buffer" function: the message length, 0
// for none, `too_small` when the frame needs more than the buffer (it is kept:
// `needed` tells its size, and the wait is retried at once with a buffer that
// large).
template <class Wait, class Needed>
std::optional<Frame> receive_into(std::vector<uint8_t>& buffer, int32_t timeout_ms, int32_t too_small, Wait wait,
                                  Needed needed) {
  if (buffer.empty()) buffer.resize(kFirstBufferBytes);
  for (;;) {
    const int32_t length = wait(buffer.data(), buffer.size(), timeout_ms);
    if (length > 0) return Frame::decode(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length)));
    if (length == 0) return std::nullopt;
    if (length != too_small) throw_last_error();
    const int64_t size = needed();
    if (size < 0) throw_last_error();
    buffer.resize(std::max(static_cast<size_t>(size), buffer.size() * 2));
    timeout_ms = 0;
  }
}

// Frames from a client, for range-for, until one does not come within the
// timeout or the client stops running. Reads from the client as it goes.
template <class Client>
class FrameStream {
 public:
  FrameStream(Client& client, int32_t timeout_ms) : client_(&client), timeout_ms_(timeout_ms) {}

  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = Frame;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(FrameStream* stream) : stream_(stream) {}
    Frame& operator*() const { return *stream_->frame_; }
    Frame* operator->() const { return &*stream_->frame_; }
    iterator& operator++() {
      stream_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !stream_->frame_; }

   private:
    FrameStream* stream_ = nullptr;
  };

  iterator begin() {
    next();
    return iterator(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  void next() { frame_ = client_->receive_frame_ms(timeout_ms_); }

  Client* client_;
  int32_t timeout_ms_;
  std::optional<Frame> frame_;
};

}  // namespace detail

// ==== Sensor client configuration ===========================================

// The settings of a NimbarClient: every default, or loaded from a JSON file,
// then changed by the setters (each returns the configuration, so they chain).
// Setters never validate; a client validates its configuration when it is
// created. A text argument with invalid UTF-8 or a NUL byte throws Error and
// leaves the field unchanged.
class NimbarConfig {
 public:
  NimbarConfig() : config_(nimbar_config_new()) {}
  // Loads and validates the JSON file at `path`; Error says why it could not.
  static NimbarConfig from_json(std::string_view path) {
    const std::string text = detail::c_text("nimbar_config_from_json", path);
    NimbarConfigHandle* handle = nimbar_config_from_json(text.c_str());
    if (!handle) detail::throw_last_error();
    return NimbarConfig(handle);
  }
  // Writes every section and key to the JSON file at `path` (replaced).
  void to_json(std::string_view path) const {
    const std::string text = detail::c_text("nimbar_config_to_json", path);
    if (!nimbar_config_to_json(config_.get(), text.c_str())) detail::throw_last_error();
  }

#define TAMSIO_HPP_SETTER(name, type) \
  NimbarConfig& name(type v) { return set(&nimbar_config_##name, "nimbar_config_" #name, v); }
  // receiver.multicast: local address with port, group, interface, the
  // sensor's source address (then only its datagrams are taken).
  TAMSIO_HPP_SETTER(set_bind_addr, std::string_view)
  TAMSIO_HPP_SETTER(set_group_addr, std::string_view)
  TAMSIO_HPP_SETTER(set_interface_addr, std::string_view)
  TAMSIO_HPP_SETTER(set_source_addr, std::string_view)
  // receiver: keep the sensor's timestamps, batch size, receive buffer bytes,
  // batches the channel to the pipeline holds.
  TAMSIO_HPP_SETTER(set_use_msg_timestamp, bool)
  TAMSIO_HPP_SETTER(set_batch_size, size_t)
  TAMSIO_HPP_SETTER(set_recv_buffer_size, size_t)
  TAMSIO_HPP_SETTER(set_receiver_channel_capacity, size_t)
  // dsp: ramps per frame, probability of false alarm, correction files and
  // factor, chirp bandwidth (Hz), elevation field of view (degrees), switches.
  TAMSIO_HPP_SETTER(set_peaks_per_frame, uint16_t)
  TAMSIO_HPP_SETTER(set_pfa, float)
  TAMSIO_HPP_SETTER(set_vel_corr_file, std::string_view)
  TAMSIO_HPP_SETTER(set_vel_corr_factor, float)
  TAMSIO_HPP_SETTER(set_refl_scale_file, std::string_view)
  TAMSIO_HPP_SETTER(set_bandwidth_hz, float)
  TAMSIO_HPP_SETTER(set_elevation_fov_deg, float)
  TAMSIO_HPP_SETTER(set_force_positive_range, bool)
  TAMSIO_HPP_SETTER(set_discard_first_n_peaks, uint16_t)
  // frame_assembler.filter_invalid_points := !v
  TAMSIO_HPP_SETTER(set_keep_invalid_points, bool)
  // bounds: metres, metres per second, degrees.
  TAMSIO_HPP_SETTER(set_range_min, float)
  TAMSIO_HPP_SETTER(set_range_max, float)
  TAMSIO_HPP_SETTER(set_doppler_min, float)
  TAMSIO_HPP_SETTER(set_doppler_max, float)
  TAMSIO_HPP_SETTER(set_azimuth_deg_min, float)
  TAMSIO_HPP_SETTER(set_azimuth_deg_max, float)
  TAMSIO_HPP_SETTER(set_elevation_deg_min, float)
  TAMSIO_HPP_SETTER(set_elevation_deg_max, float)
  // spatial_filter and elevation_interp thresholds.
  TAMSIO_HPP_SETTER(set_spatial_range_threshold, float)
  TAMSIO_HPP_SETTER(set_spatial_doppler_threshold, float)
  TAMSIO_HPP_SETTER(set_spatial_min_neighbors, uint8_t)
  TAMSIO_HPP_SETTER(set_interp_range_threshold, float)
  TAMSIO_HPP_SETTER(set_interp_doppler_threshold, float)
  // mirror: on/off, group address with port, sender's local address.
  TAMSIO_HPP_SETTER(set_mirror_peaks, bool)
  TAMSIO_HPP_SETTER(set_mirror_group_addr, std::string_view)
  TAMSIO_HPP_SETTER(set_mirror_bind_addr, std::string_view)
  // eval: timing and drop statistics on/off, report directory.
  TAMSIO_HPP_SETTER(set_eval_mode, bool)
  TAMSIO_HPP_SETTER(set_report_dir, std::string_view)
#undef TAMSIO_HPP_SETTER

  // dsp.iq_mask: the channels listed (0 to 7; the first eight entries are
  // looked at) are real-only, every other channel complex; empty: all complex.
  NimbarConfig& set_real_only_channels(std::span<const uint8_t> channels) {
    return set_bytes(&nimbar_config_set_real_only_channels, channels);
  }
  // elevation_interp.missing_elevations: the even elevation indices to
  // interpolate (at most 128); empty switches interpolation off.
  NimbarConfig& set_missing_elevations(std::span<const uint8_t> elevations) {
    return set_bytes(&nimbar_config_set_missing_elevations, elevations);
  }

  // The C handle, still owned by this object (NULL once moved from).
  NimbarConfigHandle* handle() const noexcept { return config_.get(); }

 private:
  struct Free {
    void operator()(NimbarConfigHandle* config) const noexcept { nimbar_config_free(config); }
  };
  explicit NimbarConfig(NimbarConfigHandle* handle) : config_(handle) {}

  // A moved-from configuration lets the C setter record its "null config".
  template <class T>
  NimbarConfig& set(void (*setter)(NimbarConfigHandle*, T), const char*, T v) {
    setter(config_.get(), v);
    if (!config_) detail::throw_last_error();
    return *this;
  }
  NimbarConfig& set(void (*setter)(NimbarConfigHandle*, const char*), const char* function, std::string_view v) {
    const std::string text = detail::c_text(function, v);
    setter(config_.get(), text.c_str());
    if (!config_ || !detail::is_valid_utf8(text)) detail::throw_last_error();
    return *this;
  }
  NimbarConfig& set_bytes(void (*setter)(NimbarConfigHandle*, const uint8_t*, size_t), std::span<const uint8_t> v) {
    setter(config_.get(), v.empty() ? detail::kNoBytes : v.data(), v.size());
    if (!config_) detail::throw_last_error();
    return *this;
  }

  std::unique_ptr<NimbarConfigHandle, Free> config_;
};

// ==== Sensor client ==========================================================

// Receives the sensor's raw stream on its multicast group and turns it into
// frames on worker threads of its own; keeps the newest finished frame until
// it is collected. Starts stopped; can be started, stopped and started again.
// Releasing it stops it and waits for its threads.
class NimbarClient {
 public:
  // A stopped client with its own copy of `config`. Error when the
  // configuration is invalid.
  explicit NimbarClient(const NimbarConfig& config) : client_(nimbar_client_new(config.handle())) {
    if (!client_) detail::throw_last_error();
  }

  // Opens the sockets and files and launches the tasks; Error when it is
  // already running or a file or socket fails.
  void start() {
    if (!nimbar_client_start(client_.get())) detail::throw_last_error();
  }
  // Stops receiving; a frame finished before can still be collected once.
  void stop() noexcept { nimbar_client_stop(client_.get()); }
  // False once stopped, before the first start, and after a console shutdown (Ctrl+C).
  bool running() const noexcept { return nimbar_client_is_running(client_.get()); }

  // The newest frame not collected before: waits until one is there, the
  // client stops running or `timeout` has passed (then nothing). The buffer
  // grows to fit any frame.
  template <class Rep, class Period>
  std::optional<Frame> receive_frame(std::chrono::duration<Rep, Period> timeout) {
    return receive_frame_ms(detail::wait_ms(timeout));
  }
  // The same, without a time limit.
  std::optional<Frame> receive_frame() { return receive_frame_ms(-1); }
  // Frames for range-for, each within `timeout` of the previous, until none
  // comes or the client stops running.
  template <class Rep, class Period>
  detail::FrameStream<NimbarClient> frames(std::chrono::duration<Rep, Period> timeout) {
    return detail::FrameStream<NimbarClient>(*this, detail::wait_ms(timeout));
  }

  // What the client counted in its current or latest run.
  NimbarClientStats stats() const {
    NimbarClientStats stats{};
    if (!nimbar_client_stats(client_.get(), &stats)) detail::throw_last_error();
    return stats;
  }

  // The C handle, still owned by this object (NULL once moved from).
  NimbarClientHandle* handle() const noexcept { return client_.get(); }

 private:
  friend class detail::FrameStream<NimbarClient>;
  // receive_frame with the C face's milliseconds (negative: no limit).
  std::optional<Frame> receive_frame_ms(int32_t timeout_ms) {
    NimbarClientHandle* client = client_.get();
    return detail::receive_into(
        buffer_, timeout_ms, NIMBAR_CLIENT_BUFFER_TOO_SMALL,
        [client](uint8_t* data, size_t capacity, int32_t ms) {
          return nimbar_client_wait_latest_into(client, data, capacity, ms);
        },
        [client] { return nimbar_client_latest_frame_size(client); });
  }

  struct Free {
    void operator()(NimbarClientHandle* client) const noexcept { nimbar_client_free(client); }
  };
  std::unique_ptr<NimbarClientHandle, Free> client_;
  std::vector<uint8_t> buffer_;
};

// ==== Point-stream client ====================================================

struct PointsClientOptions {
  bool filter_points = true;  // only valid points enter frames
  bool disable_spn = false;   // no single-point noise filter
};

// Receives points that a sensor has processed (PointGroup messages, 32 points
// each) and joins them into frames on worker threads of its own, from
// creation until it is released. The newest frame it offers is one frame
// behind the stream; the first frame it receives is never offered.
class PointsClient {
 public:
  // Joins IPv4 group `group_addr` on the local interface `interface_addr`;
  // `bind_addr` is a literal socket address. Error when it cannot be opened.
  static PointsClient multicast(std::string_view bind_addr, std::string_view group_addr,
                                std::string_view interface_addr, const PointsClientOptions& options = {}) {
    const char* f = "new_multicast_points_client_c";
    const std::string bind = detail::c_text(f, bind_addr), group = detail::c_text(f, group_addr),
                      interface = detail::c_text(f, interface_addr);
    return PointsClient(new_multicast_points_client_c(bind.c_str(), group.c_str(), interface.c_str(),
                                                      options.filter_points, options.disable_spn));
  }
  // The same for one sensor: only datagrams from `source_addr` (dotted quad) are taken.
  static PointsClient multicast_from(std::string_view bind_addr, std::string_view group_addr,
                                     std::string_view interface_addr, std::string_view source_addr,
                                     const PointsClientOptions& options = {}) {
    const char* f = "new_multicast_points_client_from_c";
    const std::string bind = detail::c_text(f, bind_addr), group = detail::c_text(f, group_addr),
                      interface = detail::c_text(f, interface_addr), source = detail::c_text(f, source_addr);
    return PointsClient(new_multicast_points_client_from_c(bind.c_str(), group.c_str(), interface.c_str(),
                                                           source.c_str(), options.filter_points,
                                                           options.disable_spn));
  }
  // A unicast receiver bound to `bind_addr` (literal socket address or "host:port").
  static PointsClient unicast(std::string_view bind_addr, const PointsClientOptions& options = {}) {
    const std::string bind = detail::c_text("new_unicast_points_client_c", bind_addr);
    return PointsClient(new_unicast_points_client_c(bind.c_str(), options.filter_points, options.disable_spn));
  }

  PointsClient(PointsClient&& other) noexcept
      : handle_(std::exchange(other.handle_, PointsClientHandle{nullptr, nullptr})),
        buffer_(std::move(other.buffer_)) {}
  PointsClient& operator=(PointsClient&& other) noexcept {
    if (this != &other) {
      free_points_client(handle_);
      handle_ = std::exchange(other.handle_, PointsClientHandle{nullptr, nullptr});
      buffer_ = std::move(other.buffer_);
    }
    return *this;
  }
  PointsClient(const PointsClient&) = delete;
  PointsClient& operator=(const PointsClient&) = delete;
  // Shuts the client and its runtime down and waits for its threads.
  ~PointsClient() { free_points_client(handle_); }

  // The newest frame not collected before: waits until one is there, a
  // console shutdown (Ctrl+C) is requested or `timeout` has passed (then
  // nothing). The buffer grows to fit any frame.
  template <class Rep, class Period>
  std::optional<Frame> receive_frame(std::chrono::duration<Rep, Period> timeout) {
    return receive_frame_ms(detail::wait_ms(timeout));
  }
  // The same, without a time limit.
  std::optional<Frame> receive_frame() { return receive_frame_ms(-1); }
  // Frames for range-for, each within `timeout` of the previous, until none
  // comes or Ctrl+C is pressed.
  template <class Rep, class Period>
  detail::FrameStream<PointsClient> frames(std::chrono::duration<Rep, Period> timeout) {
    return detail::FrameStream<PointsClient>(*this, detail::wait_ms(timeout));
  }

  // What the client counted since its creation.
  PointsClientStats stats() const {
    PointsClientStats stats{};
    if (!points_client_stats(handle_, &stats)) detail::throw_last_error();
    return stats;
  }

  // The C handle, still owned by this object (both fields NULL once moved from).
  PointsClientHandle handle() const noexcept { return handle_; }

 private:
  friend class detail::FrameStream<PointsClient>;
  explicit PointsClient(PointsClientHandle handle) : handle_(handle) {
    if (!handle_.client) detail::throw_last_error();
  }
  std::optional<Frame> receive_frame_ms(int32_t timeout_ms) {
    const PointsClientHandle handle = handle_;
    return detail::receive_into(
        buffer_, timeout_ms, POINTS_CLIENT_BUFFER_TOO_SMALL,
        [handle](uint8_t* data, size_t capacity, int32_t ms) {
          return points_client_wait_latest_into(handle, data, capacity, ms);
        },
        [handle] { return points_client_latest_frame_size(handle); });
  }

  PointsClientHandle handle_;
  std::vector<uint8_t> buffer_;
};

// ==== Recorder ===============================================================

// Limits of a recording; 0 means no limit. Sizes in MB of 1,048,576 bytes,
// durations in seconds. Per-file limits split the recording into files
// NAME.000.tmso, NAME.001.tmso, ...; total limits stop it.
struct RecorderOptions {
  bool timestamp_filename = true;  // the start time in the file names
  uint32_t frames_per_file = 0;
  uint64_t duration_per_file = 0;
  uint64_t size_per_file_mb = 0;
  uint32_t max_total_frames = 0;
  uint64_t max_total_duration = 0;
  uint64_t max_total_size_mb = 0;
  uint64_t buffer_size_mb = 4;  // largest frame message, 1 to 64
};

enum class RecordStatus : int32_t {
  ok = 0,     // written
  split = 1,  // written as the first frame of a new file
  stop = 2,   // a total limit is reached: stop recording
};

// Writes frames to data log files (".bin" or ".tmso"). The recording is
// finalized by finalize() or, failures unseen, by the destructor. Every frame
// reaches the operating system before record_frame returns.
class Recorder {
 public:
  // Creates the first file; Error when the path or the options are refused or
  // the file cannot be created.
  explicit Recorder(std::string_view output_path, const RecorderOptions& options = {}) {
    const std::string path = detail::c_text("tamsio_recorder_create", output_path);
    recorder_.reset(tamsio_recorder_create(path.c_str(), options.timestamp_filename, options.frames_per_file,
                                           options.duration_per_file, options.size_per_file_mb,
                                           options.max_total_frames, options.max_total_duration,
                                           options.max_total_size_mb, options.buffer_size_mb));
    if (!recorder_) detail::throw_last_error();
    note_files();
  }

  RecordStatus record_frame(const Frame& frame) { return record_frame(frame.message()); }
  // Records one frame message. Error for bytes that are not a frame message or
  // a failed write (nothing is counted), and after finalize.
  RecordStatus record_frame(std::span<const uint8_t> message) {
    const int32_t status =
        tamsio_recorder_record_frame(recorder_.get(), message.empty() ? detail::kNoBytes : message.data(),
                                     message.size());
    if (status < 0) detail::throw_last_error();
    frames_recorded_ = static_cast<uint64_t>(tamsio_recorder_frames_recorded(recorder_.get()));
    note_files();
    return static_cast<RecordStatus>(status);
  }

  // Closes the current file. Error when its last bytes could not be written
  // (the recorder is finished all the same). A second call does nothing.
  void finalize() {
    if (!recorder_) return;
    if (tamsio_recorder_finalize(recorder_.release()) != 1) detail::throw_last_error();
  }

  bool active() const noexcept { return recorder_ != nullptr; }
  // Frames written in the whole recording (kept after finalize).
  uint64_t frames_recorded() const noexcept { return frames_recorded_; }
  // Files created so far, in order (kept after finalize).
  const std::vector<std::string>& paths() const noexcept { return paths_; }

  // The C handle while the recording is active (NULL after finalize).
  TamsioRecorder* handle() const noexcept { return recorder_.get(); }

 private:
  struct Finalize {
    void operator()(TamsioRecorder* recorder) const noexcept { tamsio_recorder_finalize(recorder); }
  };
  void note_files() {
    const int64_t count = tamsio_recorder_split_count(recorder_.get());
    for (auto i = static_cast<int64_t>(paths_.size()); i < count; ++i) {
      paths_.emplace_back(tamsio_recorder_file_path(recorder_.get(), static_cast<uint64_t>(i)));
    }
  }

  std::unique_ptr<TamsioRecorder, Finalize> recorder_;
  uint64_t frames_recorded_ = 0;
  std::vector<std::string> paths_;
};

// ==== Playback ===============================================================

struct PlaybackOptions {
  bool filter_points = false;  // frames lose their points whose drop reason is not valid
};

// Reads a data log file, or a split recording's files as one sequence, frame
// by frame: by index (size(), operator[], range-for, timestamps; the position
// of next_frame does not move) or in order (next_frame, seek, reset). A file
// cut short at its tail reads up to its last complete frame.
class Playback {
 public:
  explicit Playback(std::string_view path, const PlaybackOptions& options = {})
      : playback_(tamsio_playback_create(options.filter_points)) {
    const std::string text = detail::c_text("tamsio_playback_open_file", path);
    if (!tamsio_playback_open_file(playback_.get(), text.c_str())) detail::throw_last_error();
    paths_.push_back(text);
  }
  // The files in this order, e.g. NAME.000.tmso, NAME.001.tmso, ...
  explicit Playback(std::initializer_list<std::string> paths, const PlaybackOptions& options = {})
      : Playback(std::span<const std::string>(paths.begin(), paths.size()), options) {}
  explicit Playback(std::span<const std::string> paths, const PlaybackOptions& options = {})
      : playback_(tamsio_playback_create(options.filter_points)) {
    std::vector<const char*> texts;
    for (const std::string& path : paths) {
      paths_.push_back(detail::c_text("tamsio_playback_open_files", path));
    }
    for (const std::string& path : paths_) texts.push_back(path.c_str());
    if (!tamsio_playback_open_files(playback_.get(), texts.data(), texts.size())) detail::throw_last_error();
  }

  // Frames in every open file. Error for a damaged file.
  size_t size() const {
    const int64_t count = tamsio_playback_frame_count(playback_.get());
    if (count < 0) detail::throw_last_error();
    return static_cast<size_t>(count);
  }
  bool empty() const { return size() == 0; }
  // Frame `index` (negative: from the end) as reading in order gives it.
  // Error outside the frames or when the record cannot be read.
  Frame operator[](int64_t index) const {
    if (buffer_.empty()) buffer_.resize(detail::kFirstBufferBytes);
    for (;;) {
      const int32_t length = tamsio_playback_read_frame(playback_.get(), index, buffer_.data(), buffer_.size());
      if (length > 0) return Frame::decode(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(length)));
      if (length < 0 || buffer_.size() >= detail::kLargestMessageBytes) detail::throw_last_error();
      buffer_.resize(buffer_.size() * 2);
    }
  }
  // Record timestamp of frame `index` (negative: from the end), nanoseconds
  // since the Unix epoch.
  int64_t timestamp_ns(int64_t index) const {
    int64_t ns = 0;
    if (tamsio_playback_frame_timestamp(playback_.get(), index, &ns) != 1) detail::throw_last_error();
    return ns;
  }

  class iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Frame;
    using difference_type = std::ptrdiff_t;
    using reference = Frame;
    iterator() = default;
    iterator(const Playback* playback, int64_t index) : playback_(playback), index_(index) {}
    Frame operator*() const { return (*playback_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    const Playback* playback_ = nullptr;
    int64_t index_ = 0;
  };
  // Every frame by index, from the first; the frame count is taken here.
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, static_cast<int64_t>(size())); }

  // The next frame in order, nothing at the end of the files. Error for a
  // frame that cannot be read; the next call reads on after it.
  std::optional<Frame> next_frame() {
    const int32_t read = tamsio_playback_next_frame(playback_.get());
    if (read == 0) return std::nullopt;
    if (read < 0) detail::throw_last_error();
    if (buffer_.empty()) buffer_.resize(detail::kFirstBufferBytes);
    for (;;) {
      const int32_t length = tamsio_playback_current_frame(playback_.get(), buffer_.data(), buffer_.size());
      if (length > 0) return Frame::decode(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(length)));
      if (length < 0 || buffer_.size() >= detail::kLargestMessageBytes) detail::throw_last_error();
      buffer_.resize(buffer_.size() * 2);
    }
  }
  // Stands before frame `index` (negative: from the end; size() stands at the end).
  void seek(int64_t index) {
    if (!tamsio_playback_seek(playback_.get(), index)) detail::throw_last_error();
  }
  // Back to the first frame.
  void reset() {
    if (!tamsio_playback_reset(playback_.get())) detail::throw_last_error();
  }
  // Frames read in order since open, reset or seek (the index of the next one).
  uint64_t frames_read() const {
    uint64_t count = 0;
    if (tamsio_playback_current_frame_index(playback_.get(), &count) != 1) detail::throw_last_error();
    return count;
  }

  // The files being played, in order.
  const std::vector<std::string>& paths() const noexcept { return paths_; }
  // The C handle, still owned by this object (NULL once moved from).
  TamsioPlayback* handle() const noexcept { return playback_.get(); }

 private:
  struct Free {
    void operator()(TamsioPlayback* playback) const noexcept { tamsio_playback_free(playback); }
  };
  std::unique_ptr<TamsioPlayback, Free> playback_;
  std::vector<std::string> paths_;
  mutable std::vector<uint8_t> buffer_;
};

}  // namespace tamsio_api

#endif  // TAMSIO_API_HPP
