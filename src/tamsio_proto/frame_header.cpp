/*
 * Maps device types to and from their wire byte and three-letter code, and formats a header's
 * device id.
 */
#include "tamsio_proto/frame_header.hpp"

#include <fmt/format.h>

namespace tamsio {

std::string_view device_type_code(DeviceType type) {
  switch (type) {
    case DeviceType::Sim: return "SIM";
    case DeviceType::Fdk: return "FDK";
    case DeviceType::Qrl: return "QRL";
    case DeviceType::Nmb: return "NMB";
    default: return "???";
  }
}

DeviceType device_type_from_wire(int8_t value) {
  return (value >= -1 && value <= 3) ? static_cast<DeviceType>(value) : DeviceType::Unknown;
}

std::string FrameHeader::device_id() const {
  // {:03} pads to at least three digits: serial 7 gives FDK-007, and 1234 stays four digits.
  return fmt::format("{}-{:03}", device_type_code(device_type), device_serial);
}

}  // namespace tamsio
