/*
 * Checks a RecorderConfig and renders it as text. config_problems runs every check in a fixed
 * order and collects all problems rather than stopping at the first one. validate calls it and
 * logs and builds an error only when something is wrong. display prints each limit, using
 * format_duration and format_size for durations and sizes. mb_to_bytes converts megabytes to bytes
 * and saturates instead of wrapping.
 */
#include "tamsio_recorder/recorder_config.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"

namespace tamsio::recorder {

namespace {

// An absent optional means no limit and prints "unlimited"; a present one goes through `format`,
// and both branches must give std::string.
template <class T, class F>
std::string or_unlimited(const std::optional<T>& value, F format) {
  return value ? format(*value) : std::string("unlimited");
}

std::string plain(uint64_t v) { return fmt::format("{}", v); }

// The per-file value may not exceed the total of the same kind.
template <class T>
void check_pair(std::vector<std::string>& problems, const char* name, const std::optional<T>& per_file,
                const std::optional<T>& total) {
  // Flagged only when both limits are set, and equal values pass: frames_per_file 100 with
  // max_total_frames 50 gives "frames_per_file (100) cannot be greater than max_total_frames
  // (50)".
  if (per_file && total && *total < *per_file) {
    problems.push_back(
        fmt::format("{}_per_file ({}) cannot be greater than max_total_{} ({})", name, *per_file, name, *total));
  }
}

}  // namespace

std::vector<std::string> config_problems(const RecorderConfig& c) {
  std::vector<std::string> problems;
  // Checking goes on after an empty path, so the missing-extension problem is reported as well.
  if (c.output_path.empty()) problems.emplace_back("Output path cannot be empty");

  const std::filesystem::path path(c.output_path);
  const std::string extension = path.extension().string();  // with its dot, or empty
  // An empty extension or one that is not valid UTF-8 gets the "must have a file extension"
  // message. std::filesystem treats a leading dot as part of the stem, so "dir/.bin" has no
  // extension. The comparison is case-sensitive, so "rec.TMSO" is reported as invalid.
  if (!extension.empty() && is_valid_utf8(extension)) {
    // A non-empty extension always starts with its dot, so substr(1) keeps only the letters.
    const std::string ext = extension.substr(1);
    if (ext != "bin" && ext != "tmso") {
      problems.push_back(
          fmt::format("Invalid file extension '.{}'. Only '.bin' and '.tmso' are supported", ext));
    }
  } else {
    problems.emplace_back("Output path must have a file extension (.bin or .tmso)");
  }

  // This is a generic lambda, so it serves both the uint32_t and uint64_t optionals. Absence means
  // unlimited; only an explicit 0 is a problem.
  auto positive = [&](const char* name, const auto& value) {
    if (value && *value == 0) problems.push_back(fmt::format("{} must be greater than 0", name));
  };
  positive("frames_per_file", c.frames_per_file);
  positive("duration_per_file", c.duration_per_file);
  positive("max_total_frames", c.max_total_frames);
  positive("max_total_duration", c.max_total_duration);

  // The accepted range runs from 1 MB to 64 MB, both ends included.
  if (c.buffer_size < kMinBufferSize) {
    problems.emplace_back("buffer_size should be at least 1MB for reasonable performance");
  } else if (c.buffer_size > kMaxBufferSize) {
    problems.emplace_back("buffer_size should not exceed 64MB to avoid excessive memory usage");
  }

  // Any size limit below 1,048,576 bytes is refused, which also rules out 0.
  auto at_least_mb = [&](const char* name, const std::optional<uint64_t>& value) {
    if (value && *value < kBytesPerMB) problems.push_back(fmt::format("{} must not be less than 1 MB", name));
  };
  at_least_mb("size_per_file", c.size_per_file);
  at_least_mb("max_total_size", c.max_total_size);

  check_pair(problems, "frames", c.frames_per_file, c.max_total_frames);
  check_pair(problems, "duration", c.duration_per_file, c.max_total_duration);
  check_pair(problems, "size", c.size_per_file, c.max_total_size);
  return problems;
}

Result<void> validate(const RecorderConfig& config) {
  const auto problems = config_problems(config);
  if (problems.empty()) return {};
  TLOG_ERROR(kRecorderConfigLogTarget, "RecorderConfig validation failed");
  TLOG_ERROR(kRecorderConfigLogTarget, "{}", display(config));
  std::string joined;
  for (const auto& p : problems) {
    TLOG_ERROR(kRecorderConfigLogTarget, " - {}", p);
    if (!joined.empty()) joined += '\n';
    joined += p;
  }
  return Error("RecorderConfig validation failed:\n" + joined);
}

std::string display(const RecorderConfig& c) {
  auto duration = [](uint64_t s) { return format_duration(s); };
  auto size = [](uint64_t b) { return format_size(b); };
  std::string out = "RecorderConfig {\n";
  out += fmt::format("  Output: {} {}\n", c.output_path, c.timestamp_filename ? "(with timestamp)" : "");
  out += "  Per-file limits:\n";
  out += fmt::format("    Frames: {}\n", or_unlimited(c.frames_per_file, plain));
  out += fmt::format("    Duration: {}\n", or_unlimited(c.duration_per_file, duration));
  out += fmt::format("    Size: {}\n", or_unlimited(c.size_per_file, size));
  out += "  Total limits:\n";
  out += fmt::format("    Frames: {}\n", or_unlimited(c.max_total_frames, plain));
  out += fmt::format("    Duration: {}\n", or_unlimited(c.max_total_duration, duration));
  out += fmt::format("    Size: {}\n", or_unlimited(c.max_total_size, size));
  out += fmt::format("  Buffer size: {}\n", format_size(c.buffer_size));
  out += "}";
  return out;
}

// For example, 125 gives "2m 5s" and 3725 gives "1h 2m 5s".
std::string format_duration(uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m {}s", s / 3600, (s % 3600) / 60, s % 60);
}

// For example, 1536 gives "1.5 KB" and 1,048,576 divides down to 1.0 and gives "1.0 MB". The unit
// stops at TB, so larger values print more than 1024 TB.
std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

uint64_t mb_to_bytes(uint64_t megabytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Comparing against max / kBytesPerMB before multiplying keeps the product from overflowing; for
  // example, 2 gives 2,097,152.
  return megabytes > kMax / kBytesPerMB ? kMax : megabytes * kBytesPerMB;
}

}  // namespace tamsio::recorder
