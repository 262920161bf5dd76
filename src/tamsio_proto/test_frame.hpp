// Synthetic frames: a wall at constant range seen across a 90 by 45 degree
// field of view, one row per elevation, for tests, benchmarks and demos.
#pragma once

#include <cstdint>

#include "tamsio_proto/frame.hpp"

namespace tamsio {

struct TestFrameSpec {
  int64_t timestamp_seconds = 0;
  int32_t timestamp_nanoseconds = 0;
  uint32_t frame_index = 0;
  uint32_t elevations = 32;  // rows
  uint32_t azimuths = 720;   // points per row
  float range = 10.0f;       // metres
  bool drop_center = false;  // blank the central quarter of each span (drop code 21, SNR 0)
};

// Rows from -22.5 to +22.5 degrees, columns from -45 to +45 degrees, all
// azimuths of a row before the next row; point k is stamped 16384 ns per
// completed group of eight. Header: SIM-001, TamsioFrame message, current
// protocol and interface versions. More than 4096 rows is an InternalFault
// ("Elevation must be less than 4096") at row 4096.
TamsioFrame make_test_frame(const TestFrameSpec& spec = {});

}  // namespace tamsio
