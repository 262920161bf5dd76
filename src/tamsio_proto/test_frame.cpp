/*
 * Builds a synthetic frame of points at one constant range, filled row by row with every azimuth
 * of an elevation before the next row, each point with fixed signal fields and an optional blanked
 * centre.
 */
#include "tamsio_proto/test_frame.hpp"

#include <algorithm>
#include <cmath>

namespace tamsio {

namespace {
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr uint32_t kNanosPerGroupOfEight = 16384;
}  // namespace

TamsioFrame make_test_frame(const TestFrameSpec& spec) {
  TamsioFrame frame;
  FrameHeader& h = frame.header;
  h.timestamp_seconds = spec.timestamp_seconds;
  h.timestamp_nanoseconds = spec.timestamp_nanoseconds;
  h.frame_index = spec.frame_index;
  h.message_type = MessageType::TamsioFrame;
  h.device_type = DeviceType::Sim;
  h.device_serial = 1;
  h.proto_version = kCurrentProtoVersion;
  h.api_version = kInterfaceVersion;

  const uint32_t rows = spec.elevations;
  const uint32_t cols = spec.azimuths;
  // Dividing by at least 1 keeps a single row or column from a zero divisor; 32 rows give a step
  // of 45/31 degrees, so the last row lands on +22.5.
  const float el_step = 45.0f / static_cast<float>(std::max<uint32_t>(rows, 2) - 1);
  const float az_step = 90.0f / static_cast<float>(std::max<uint32_t>(cols, 2) - 1);
  // Rows past 4095 are refused, so the frame never needs more than 4097 of them.
  frame.points.reserve(static_cast<size_t>(std::min<uint32_t>(rows, 4097)) * cols);

  const float r = spec.range;
  uint64_t k = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    const float el = static_cast<float>(i) * el_step - 22.5f;
    const float el_rad = el * kRadiansPerDegree;
    const float cos_el = std::cos(el_rad);
    const float sin_el = std::sin(el_rad);
    for (uint32_t j = 0; j < cols; ++j, ++k) {
      const float az = static_cast<float>(j) * az_step - 45.0f;
      const float az_rad = az * kRadiansPerDegree;
      Point p{};
      // A 32-bit counter: wraps like the sensor's own.
      p.nanosecs_since_frame = static_cast<int32_t>(static_cast<uint32_t>((k / 8) * kNanosPerGroupOfEight));
      // The column index wraps at 65536 and the row index is clamped at 65535 to fit the 16-bit
      // fields.
      p.set_point_index(static_cast<uint16_t>(j % 65536), static_cast<uint16_t>(std::min<uint32_t>(i, 65535)));
      p.x = r * cos_el * std::cos(az_rad);
      p.y = r * cos_el * std::sin(az_rad);
      p.z = r * sin_el;
      p.radial_vel = 0.0f;
      p.snr_linear = 10.0f;
      p.calibrated_reflectance = 0.0f;
      p.noise_mean_estimate = 1.0f;
      p.min_ramp_snr = 0.0f;
      p.drop_reason = kDropCodeValid;
      // The window, under 5.625 degrees either side in elevation and under 11.25 in azimuth, is
      // the central quarter of each of the 45 and 90 degree spans.
      if (spec.drop_center && std::fabs(el) < 5.625f && std::fabs(az) < 11.25f) {
        p.drop_reason = kDropCodeTestBlanked;
        p.snr_linear = 0.0f;
      }
      frame.points.push_back(p);
    }
  }
  return frame;
}

}  // namespace tamsio
