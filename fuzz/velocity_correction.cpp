// Velocity-correction files through load_velocity_correction. Errors are UTF-8
// text naming the problem; a file that loads held exactly 128 rows, each of
// which the loader took from the file.
#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/memory_file.hpp"
#include "nimbar_dsp/velocity_correction.hpp"

namespace {

using namespace tamsio;

void velocity_correction(std::span<const uint8_t> bytes) {
  auto loaded = nimbar::load_velocity_correction(fuzz::memory_file_with(bytes));
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().message().empty(), "an error without a message");
    FUZZ_CHECK(is_valid_utf8(loaded.error().chain()), "an error text that is not UTF-8");
    return;
  }
  // 128 rows of six numbers, each at least one character and a comma apart.
  FUZZ_CHECK(bytes.size() >= nimbar::kCorrectionRows * 11, "128 rows loaded from fewer bytes than they need");
}

}  // namespace

TAMSIO_FUZZ_TARGET(velocity_correction, velocity_correction)
