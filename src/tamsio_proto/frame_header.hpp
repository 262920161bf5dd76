// The header every frame and point group carries: time, frame number, message
// type, the producing device and four versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsio_proto/version.hpp"

namespace tamsio {

enum class MessageType : uint16_t { Unknown = 0, PointGroup = 1, TamsioFrame = 2, Heartbeat = 3 };
inline constexpr uint16_t kMessageTypeCount = 4;  // wire values of 4 or more cannot be decoded

enum class DeviceType : int8_t { Sim = -1, Unknown = 0, Fdk = 1, Qrl = 2, Nmb = 3 };

// Three-letter code: "SIM", "???", "FDK", "QRL", "NMB"; "???" for any other value.
std::string_view device_type_code(DeviceType type);
// A wire value outside -1..3 is taken as Unknown.
DeviceType device_type_from_wire(int8_t value);

struct FrameHeader {
  int64_t timestamp_seconds = 0;      // since the Unix epoch
  int32_t timestamp_nanoseconds = 0;  // 0 to 999,999,999
  uint32_t frame_index = 0;
  MessageType message_type = MessageType::Unknown;
  uint16_t device_serial = 0;
  DeviceType device_type = DeviceType::Unknown;
  Version proto_version;
  Version api_version;
  Version firmware_version;
  Version hdl_version;

  // Seconds + nanoseconds / 1e9, in double precision.
  double timestamp() const {
    return static_cast<double>(timestamp_seconds) + static_cast<double>(timestamp_nanoseconds) / 1e9;
  }
  // Seconds × 1,000,000,000 + nanoseconds, exactly; nullopt when that is
  // outside int64 (frame times before 1677-09-21 or after 2262-04-11).
  std::optional<int64_t> timestamp_ns() const {
    // Before 1970 with nanoseconds forward, one second is moved into the
    // nanoseconds so that no step leaves int64 when the result is in it.
    const bool borrow = timestamp_seconds < 0 && timestamp_nanoseconds > 0;
    const int64_t seconds = timestamp_seconds + (borrow ? 1 : 0);
    const int64_t nanoseconds = int64_t{timestamp_nanoseconds} - (borrow ? 1'000'000'000 : 0);
    int64_t ns = 0;
    if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanoseconds, &ns))
      return std::nullopt;
    return ns;
  }
  // Device code, hyphen, serial padded to three digits: SIM-001, NMB-1234.
  std::string device_id() const;

  bool operator==(const FrameHeader&) const = default;
};

}  // namespace tamsio
