// UTF-8 checks for text that crosses into the kit (files, C strings).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsio {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are ill-formed),
// or nullopt when the whole text is valid.
std::optional<size_t> first_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

}  // namespace tamsio
