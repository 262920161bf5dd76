/*
 * Loads the 128 reflectance gain factors from a text file. The file is read whole and checked as
 * UTF-8, then split at line feeds into values that are stored in file order and counted. The count
 * must come out at exactly kCorrectionRows.
 */
#include "nimbar_dsp/reflectance_correction.hpp"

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

}  // namespace

Result<ReflectanceScale> load_reflectance_scale(const std::string& path) {
  return catch_out_of_memory([&]() -> Result<ReflectanceScale> {
    auto data = read_file(path, kMaxCorrectionFileSize);
    if (!data) return Error(fmt::format("Failed to read reflectance scale file: {}", data.error().message()));
    if (!tamsio::is_valid_utf8(*data)) {
      return Error(fmt::format("Failed to read reflectance scale file: {}", text::kNotUtf8));
    }

    // Starts from unity, but when the final count check passes, every slot has been overwritten.
    ReflectanceScale out = ReflectanceScale::unity();
    size_t count = 0;
    auto take_value = [&](std::string_view field) -> std::optional<Error> {
      auto value = text::parse_f32(field);
      if (!value) return Error(fmt::format("Failed to parse '{}' as f32", field));
      // Values past the 128th are still parsed and counted but not stored, so a file of 130 values
      // fails with "found 130" and is not cut short.
      if (count < kCorrectionRows) out.factors[count] = *value;
      ++count;
      return std::nullopt;
    };

    std::string_view rest = *data;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);

      line = text::trim(line);
      if (line.empty() || line.front() == '#') continue;
      // A line with no comma is one value. Otherwise each non-empty field counts, so "1.0,,2.0"
      // gives two values.
      if (line.find(',') == std::string_view::npos) {
        if (auto err = take_value(line)) return *std::move(err);
        continue;
      }
      for (std::string_view field : text::split_commas(line)) {
        field = text::trim(field);
        if (field.empty()) continue;
        if (auto err = take_value(field)) return *std::move(err);
      }
    }

    if (count != kCorrectionRows) {
      return Error(fmt::format("Expected {} reflectance scale factors, found {}", kCorrectionRows, count));
    }
    TLOG_INFO(kReflectanceCorrectionLogTarget, "Loaded {} reflectance scale factors", kCorrectionRows);
    return out;
  });
}

}  // namespace tamsio::nimbar
