// Reflectance-scale files through load_reflectance_scale. Errors are UTF-8
// text naming the problem; a file that loads held exactly 128 numbers.
#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/memory_file.hpp"
#include "nimbar_dsp/reflectance_correction.hpp"

namespace {

using namespace tamsio;

void reflectance_scale(std::span<const uint8_t> bytes) {
  auto loaded = nimbar::load_reflectance_scale(fuzz::memory_file_with(bytes));
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().message().empty(), "an error without a message");
    FUZZ_CHECK(is_valid_utf8(loaded.error().chain()), "an error text that is not UTF-8");
    return;
  }
  // 128 numbers of at least one character, each apart from the next.
  FUZZ_CHECK(bytes.size() >= nimbar::kCorrectionRows * 2 - 1, "128 numbers loaded from fewer bytes than they need");
}

}  // namespace

TAMSIO_FUZZ_TARGET(reflectance_scale, reflectance_scale)
