// Data log files through Playback: opened, then read record by record to the
// end. Errors are UTF-8 text; reading always ends (every record read moves the
// file on); a frame read back holds no more points than the file has words.
// The record index of the same bytes lies within them and agrees with opening
// and with where sequential reading ends: a cut tail ends it cleanly, damage
// with an error.
#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/memory_file.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_playback_base/record_index.hpp"

namespace {

using namespace tamsio;
using Kind = playback::PlaybackError::Kind;

void check_index(const std::string& path, size_t size, bool opens) {
  auto index = data_log::RecordIndex::build(path);
  FUZZ_CHECK(index.has_value(), "a memory file whose records cannot be indexed");
  FUZZ_CHECK(index->file_size() == size && index->end_offset() <= size, "an index beyond the file");
  for (const auto& r : index->records()) {
    FUZZ_CHECK(r.offset + data_log::kFrameHeaderSize + r.data_size <= size, "a record beyond the file");
  }
  FUZZ_CHECK(index->refuses_open() != opens, "an index that disagrees with opening the file");
  if (auto damage = index->damage()) FUZZ_CHECK(is_valid_utf8(damage->message()), "a damage text that is not UTF-8");
  if (auto cut = index->cut_tail()) FUZZ_CHECK(is_valid_utf8(*cut), "a cut tail text that is not UTF-8");
}

void read_data_log(std::span<const uint8_t> bytes) {
  playback::Playback reader(false);
  const std::string& path = fuzz::memory_file_with(bytes);
  auto opened = reader.open_file(path);
  check_index(path, bytes.size(), opened.has_value());
  auto index = data_log::RecordIndex::build(path);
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
    if (failure->kind() == Kind::EndOfFile) {
      // Reading ends where the index says the readable records end.
      FUZZ_CHECK(!index->damaged(), "a damaged file whose reading ends without an error");
      FUZZ_CHECK(reader.records_read() == index->size(), "reading that ends elsewhere than the index");
      FUZZ_CHECK(reader.cut_tail_warning().has_value() == index->cut_tail().has_value(),
                 "a cut tail that reading and the index disagree on");
      return;
    }
    if (failure->kind() == Kind::IOError || failure->kind() == Kind::DeserializeError) return;
  }
  FUZZ_CHECK(false, "reading the file never ends");
}

}  // namespace

TAMSIO_FUZZ_TARGET(data_log, read_data_log)
