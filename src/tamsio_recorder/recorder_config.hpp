// What a recording looks like: the base path its file names come from, the
// per-file limits that split it into several files, the total limits that end
// it, and the size of the buffer every frame is encoded into. Validation
// reports every problem at once; the display form goes into log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tamsio::recorder {

// Every MB of the recorder's interfaces is 1,048,576 bytes.
inline constexpr uint64_t kBytesPerMB = 1'048'576;
inline constexpr uint64_t kDefaultBufferSize = 4 * kBytesPerMB;
inline constexpr uint64_t kMinBufferSize = kBytesPerMB;
inline constexpr uint64_t kMaxBufferSize = 64 * kBytesPerMB;

struct RecorderConfig {
  std::string output_path;                    // base path: directory, stem and extension of every file
  bool timestamp_filename = true;             // add the recording's start time to the file names
  std::optional<uint32_t> frames_per_file;    // split after this many frames in one file
  std::optional<uint64_t> duration_per_file;  // seconds a file stays open
  std::optional<uint64_t> size_per_file;      // bytes, headers included
  std::optional<uint32_t> max_total_frames;   // stop after this many frames in all files
  std::optional<uint64_t> max_total_duration; // seconds since the recorder was created
  std::optional<uint64_t> max_total_size;     // bytes in all files together
  uint64_t buffer_size = kDefaultBufferSize;  // encoding buffer: the largest frame message

  bool has_per_file_limit() const {
    return frames_per_file.has_value() || duration_per_file.has_value() || size_per_file.has_value();
  }
};

// Every problem of `config`, in a fixed order, with its message; empty when
// the configuration is valid.
std::vector<std::string> config_problems(const RecorderConfig& config);

// Checks `config`. On failure logs at error level "RecorderConfig validation
// failed", the display form and " - {problem}" for each problem, and fails
// with "RecorderConfig validation failed:\n" and the problems, one a line.
Result<void> validate(const RecorderConfig& config);

// "RecorderConfig {" ... "}" over nine lines: output, per-file and total
// limits, buffer size. Absent limits print "unlimited".
std::string display(const RecorderConfig& config);

// 45s, 2m 5s, 1h 0m 0s.
std::string format_duration(uint64_t seconds);
// 512 B, 1.5 KB, 4.0 MB, up to TB.
std::string format_size(uint64_t bytes);

// m MB in bytes; values too large for 64 bits saturate.
uint64_t mb_to_bytes(uint64_t megabytes);

}  // namespace tamsio::recorder
