// The header every frame and point group carries: time, frame number, message
// type, the producing device and four versions.
#pragma once

#include <cstdint>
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
  // Device code, hyphen, serial padded to three digits: SIM-001, NMB-1234.
  std::string device_id() const;

  bool operator==(const FrameHeader&) const = default;
};

}  // namespace tamsio
