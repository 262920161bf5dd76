// Data log files through Playback: opened, then read record by record to the
// end. Errors are UTF-8 text; reading always ends (every record read moves the
// file on); a frame read back holds no more points than the file has words.
#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/memory_file.hpp"
#include "tamsio_playback_base/playback.hpp"

namespace {

using namespace tamsio;
using Kind = playback::PlaybackError::Kind;

void read_data_log(std::span<const uint8_t> bytes) {
  playback::Playback reader(false);
  auto opened = reader.open_file(fuzz::memory_file_with(bytes));
  if (!opened) {
    FUZZ_CHECK(is_valid_utf8(opened.error().chain()), "an open error that is not UTF-8");
    return;
  }
  // Each record takes at least one byte of the file: more reads than bytes
  // would mean a read that does not move on.
  for (size_t reads = 0; reads <= bytes.size() + 1; ++reads) {
    const auto failure = reader.next_frame();
    if (!failure) {
      FUZZ_CHECK(reader.current_frame().points.size() * 8 <= bytes.size(),
                 "a frame with more points than the file has words");
      continue;
    }
    FUZZ_CHECK(is_valid_utf8(failure->message()), "an error text that is not UTF-8");
    if (failure->kind() == Kind::EndOfFile || failure->kind() == Kind::IOError ||
        failure->kind() == Kind::DeserializeError) {
      return;
    }
  }
  FUZZ_CHECK(false, "reading the file never ends");
}

}  // namespace

TAMSIO_FUZZ_TARGET(data_log, read_data_log)
