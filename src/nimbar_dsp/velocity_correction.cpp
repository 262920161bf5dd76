/*
 * Loads the velocity correction tables from CSV text. The file is split at line feeds, and each
 * data line is checked as UTF-8 and parsed into one row of both the forward and reverse tables.
 * Rows fill in order from 0 until exactly kCorrectionRows have been read.
 */
#include "nimbar_dsp/velocity_correction.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "nimbar_dsp/correction_text.hpp"

namespace tamsio::nimbar {

namespace {
namespace text = correction_text;

// Parses one data line (already stripped) into row `row` of both tables.
std::optional<Error> parse_row(std::string_view line, size_t row, VelocityCorrection& out) {
  // Fields are trimmed one by one. Columns 0 to 2 go to forward and 3 to 5 go to reverse, so
  // column 4 lands in reverse[row][1]. The row number in messages counts data lines from 0, not
  // file lines.
  const auto fields = text::split_commas(line);
  if (fields.size() != 6) return Error(fmt::format("Row {} has {} columns, expected 6", row, fields.size()));
  for (size_t col = 0; col < 6; ++col) {
    auto value = text::parse_f32(text::trim(fields[col]));
    if (!value) {
      return Error(fmt::format("Failed to parse {} coefficient at row {}, col {}: {}",
                               col < 3 ? "forward" : "reverse", row, col, value.error().message()));
    }
    (col < 3 ? out.forward : out.reverse)[row][col % 3] = *value;
  }
  return std::nullopt;
}

}  // namespace

Result<VelocityCorrection> load_velocity_correction(const std::string& path) {
  return catch_out_of_memory([&]() -> Result<VelocityCorrection> {
    auto data = read_file(path, kMaxCorrectionFileSize);
    // A read failure is passed on unchanged, with no message prefix of its own.
    if (!data) return std::move(data).error();

    VelocityCorrection out;
    size_t rows = 0;
    // Handles one complete line (without its line feed).
    auto take_line = [&](std::string_view raw) -> std::optional<Error> {
      // Drops the carriage return of CRLF line ends before the UTF-8 check and the trim.
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (!tamsio::is_valid_utf8(raw)) return Error(std::string(text::kNotUtf8));
      const std::string_view stripped = text::trim(raw);
      if (stripped.empty() || stripped.front() == '#') return std::nullopt;
      // Checked before parsing, so a 129th data line fails at once whatever it holds.
      if (rows == kCorrectionRows) {
        return Error(fmt::format("Too many rows in velocity correction file (expected {})", kCorrectionRows));
      }
      if (auto err = parse_row(stripped, rows, out)) return err;
      ++rows;
      return std::nullopt;
    };

    std::string_view rest = *data;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      if (auto err = take_line(rest.substr(0, lf))) return *std::move(err);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }

    if (rows != kCorrectionRows) {
      return Error(fmt::format("Velocity correction file has {} rows, expected {}", rows, kCorrectionRows));
    }
    TLOG_INFO(kVelocityCorrectionLogTarget, "Successfully loaded 128×3 forward and 128×3 reverse velocity correction coefficients");
    return out;
  });
}

}  // namespace tamsio::nimbar
