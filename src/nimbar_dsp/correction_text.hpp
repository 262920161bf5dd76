// Text helpers shared by the two correction-file loaders: UTF-8 checking,
// white-space trimming, splitting on commas and decimal number parsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamsio::nimbar::correction_text {

// The text the loaders report for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// `text` without leading and trailing white space (every Unicode White_Space
// character). `text` must be valid UTF-8.
std::string_view trim(std::string_view text);

// The fields between commas; "a,,b," gives four fields, "" gives one.
std::vector<std::string_view> split_commas(std::string_view text);

// A decimal number: optional sign, digits with an optional fraction, optional
// exponent, rounded to the nearest 32-bit float (out of range: infinity or
// zero). On failure the error's message is the parser's own text.
Result<float> parse_f32(std::string_view text);


}  // namespace tamsio::nimbar::correction_text
