/*
 * Implements the frame's counting and text. Validity comes from Point::is_valid. description
 * builds the whole summary into one string, which print_info writes to standard output and
 * flushes.
 */
#include "tamsio_proto/frame.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

namespace tamsio {

size_t TamsioFrame::valid_point_count() const {
  return static_cast<size_t>(std::count_if(points.begin(), points.end(),
                                           [](const Point& p) { return p.is_valid(); }));
}

std::string TamsioFrame::description() const {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Frame {}:\n", header.frame_index);
  fmt::format_to(it, "  Device: {}\n", device_id());
  fmt::format_to(it, "  Points: {}\n", points.size());
  // Seconds, a dot, then nanoseconds zero-padded to nine digits: 12 s and 5000 ns print as
  // "12.000005000".
  fmt::format_to(it, "  Timestamp: {}.{:09}\n", header.timestamp_seconds, header.timestamp_nanoseconds);
  fmt::format_to(it, "  Proto version: {}\n", header.proto_version.labelled_text());
  fmt::format_to(it, "  API version: {}\n", header.api_version.labelled_text());
  fmt::format_to(it, "  Firmware version: {}\n", header.firmware_version.labelled_text());
  fmt::format_to(it, "  HDL version: {}\n", header.hdl_version.labelled_text());
  fmt::format_to(it, "  Sample points:\n");
  // At most five points are listed; a frame of three lists three, and an empty frame lists none
  // under the heading.
  const size_t shown = std::min<size_t>(points.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    const Point& p = points[i];
    // The unlabelled value after the index is nanosecs_since_frame.
    fmt::format_to(it, "    Point {}: {} ({:.3f}, {:.3f}, {:.3f}), SNR: {:.2f}, Radial vel: {:.2f}\n", i,
                   p.nanosecs_since_frame, p.x, p.y, p.z, p.snr_linear, p.radial_vel);
  }
  return out;
}

void TamsioFrame::print_info() const {
  const std::string text = description();
  // Written as raw bytes and flushed, so the text appears at once even when stdout is buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tamsio
