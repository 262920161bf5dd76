// The point-cloud frame that the whole kit exchanges: configuration text, the
// points in acquisition order (valid and invalid), and the header. A frame is a
// plain value: moved between stages, copied only for a second owner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tamsio_proto/drop_reason.hpp"
#include "tamsio_proto/frame_header.hpp"
#include "tamsio_proto/point.hpp"
#include "tamsio_proto/version.hpp"

namespace tamsio {

struct TamsioFrame {
  std::string config;  // UTF-8; empty in every frame this kit builds
  std::vector<Point> points;
  FrameHeader header;

  size_t point_count() const { return points.size(); }
  // Points whose drop_reason is 1.
  size_t valid_point_count() const;
  // Frame time in seconds since the epoch.
  double frame_time() const { return header.timestamp(); }
  std::string device_id() const { return header.device_id(); }

  // The multi-line text that print_info writes: header lines, then up to five
  // sample points. Every line ends with a newline.
  std::string description() const;
  // Writes description() to standard output.
  void print_info() const;

  bool operator==(const TamsioFrame&) const = default;
};

// The empty frame: no points, every header field zero, empty configuration.
inline TamsioFrame make_default_frame() { return TamsioFrame{}; }

}  // namespace tamsio
