// The C face of playback: the engine itself, with its outcomes as codes and
// the current frame serialised into the caller's buffer. Nothing is logged
// about failures; their texts are recorded for tamsio_last_error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/cbind/last_error.hpp"
#include "common/utf8.hpp"
#include "tamsio_api.h"
#include "tamsio_playback_base/cbind/playback_handle.hpp"
#include "tamsio_proto/frame_codec.hpp"

using tamsio::c_guard;
using tamsio::cbind::set_last_error;
using tamsio::playback::PlaybackError;

namespace {

using tamsio::data_log::FileEnd;
// These checks tie each C end-of-file code to the FileEnd enumerator of the same name.
// tamsio_playback_file_end can then cast index->end() straight to int32_t. Renumbering either side
// stops the build instead of changing the codes callers see.
static_assert(TAMSIO_FILE_END_COMPLETE == static_cast<int>(FileEnd::Complete));
static_assert(TAMSIO_FILE_END_NO_SIGNATURE == static_cast<int>(FileEnd::NoSignature));
static_assert(TAMSIO_FILE_END_FILE_HEADER_CUT == static_cast<int>(FileEnd::FileHeaderCut));
static_assert(TAMSIO_FILE_END_RECORD_HEADER_CUT == static_cast<int>(FileEnd::RecordHeaderCut));
static_assert(TAMSIO_FILE_END_PAYLOAD_CUT == static_cast<int>(FileEnd::PayloadCut));
static_assert(TAMSIO_FILE_END_RECORD_TOO_LONG == static_cast<int>(FileEnd::RecordTooLong));
static_assert(TAMSIO_FILE_END_LENGTH_PAST_MESSAGE == static_cast<int>(FileEnd::LengthPastMessage));
static_assert(TAMSIO_FILE_END_BAD_FILE_HEADER == static_cast<int>(FileEnd::BadFileHeader));
static_assert(TAMSIO_FILE_END_BAD_RECORD_HEADER == static_cast<int>(FileEnd::BadRecordHeader));
static_assert(TAMSIO_FILE_END_UNSUPPORTED == static_cast<int>(FileEnd::Unsupported));

// The open file's record index, walked on first use; null after recording why
// under `function`'s name.
const tamsio::data_log::RecordIndex* record_index(const char* function, TamsioPlayback* playback) {
  // A null handle is reported here under the caller's name, so record_count and file_end need no
  // null check of their own.
  if (!playback) {
    set_last_error(fmt::format("{}: null playback", function));
    return nullptr;
  }
  auto index = playback->playback.record_index();
  if (!index) {
    // Gives messages of the form "tamsio_playback_record_count: " followed by the error's chain
    // text.
    set_last_error(fmt::format("{}: {}", function, index.error().chain()));
    return nullptr;
  }
  return index->get();
}

// The frame count, or nullopt after recording why under `function`'s name.
std::optional<uint64_t> frame_count(const char* function, TamsioPlayback* playback) {
  // No null check here: every caller rejects a null playback before calling.
  auto count = playback->playback.frame_count();
  if (!count) {
    set_last_error(fmt::format("{}: {}", function, count.error().chain()));
    return std::nullopt;
  }
  return *count;
}

// `index` counted from the end when negative; nullopt after recording why
// when it is outside the `count` frames (`count` itself allowed with `end_ok`).
std::optional<uint64_t> frame_position(const char* function, int64_t index, uint64_t count, bool end_ok = false) {
  // Computed in __int128 so that adding a negative int64_t to a uint64_t count cannot wrap.
  // Example with count 10: index -1 gives 9, index -10 gives 0, and index -11 gives -1, which is
  // then refused.
  const __int128 i = index < 0 ? static_cast<__int128>(count) + index : static_cast<__int128>(index);
  // Accepts 0..count-1, or 0..count when end_ok is set. Example with 10 frames: index 10 is
  // refused unless end_ok, and index 9 is always accepted.
  if (i < 0 || i > static_cast<__int128>(count) || (i == static_cast<__int128>(count) && !end_ok)) {
    set_last_error(fmt::format("{}: frame {} is outside the {} frames", function, index, count));
    return std::nullopt;
  }
  // After the checks, i lies in 0..count and fits uint64_t.
  return static_cast<uint64_t>(i);
}

}  // namespace

extern "C" {

TamsioPlayback* tamsio_playback_create(bool filter_points) {
  // The handle is allocated here and stays valid until tamsio_playback_free.
  return c_guard("tamsio_playback_create",
                 [&] { return new TamsioPlayback{tamsio::playback::Playback(filter_points)}; });
}

bool tamsio_playback_open_file(TamsioPlayback* playback, const char* path) {
  return c_guard("tamsio_playback_open_file", [&] {
    // The message names the null argument; when both are null, "playback" is reported.
    if (!playback || !path) {
      set_last_error(fmt::format("tamsio_playback_open_file: null {}", playback ? "path" : "playback"));
      return false;
    }
    const std::string text(path);
    // The whole C string up to its terminator is checked before the engine sees it.
    if (!tamsio::is_valid_utf8(text)) {
      set_last_error("tamsio_playback_open_file: path contains invalid UTF-8");
      return false;
    }
    auto opened = playback->playback.open_file(text);
    if (!opened) set_last_error(fmt::format("tamsio_playback_open_file: {}", opened.error().chain()));
    return opened.has_value();
  });
}

// Returns 1 when a frame was advanced, 0 at end of file, -1 for any other failure (with error
// text) and -2 for a null handle.
int32_t tamsio_playback_next_frame(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_next_frame", [&]() -> int32_t {
    if (!playback) {
      set_last_error("tamsio_playback_next_frame: null playback");
      return -2;
    }
    const auto error = playback->playback.next_frame();
    if (!error) return 1;
    // End of file is a normal outcome, so no error text is recorded for it.
    if (error->kind() == PlaybackError::Kind::EndOfFile) return 0;
    set_last_error(fmt::format("tamsio_playback_next_frame: {}", error->debug()));
    return -1;
  });
}

// Returns the number of bytes written, 0 when serialisation fails (error text set), and -1 for a
// null argument.
int32_t tamsio_playback_current_frame(TamsioPlayback* playback, uint8_t* buffer, size_t capacity) {
  return c_guard("tamsio_playback_current_frame", [&]() -> int32_t {
    if (!playback || !buffer) {
      set_last_error(fmt::format("tamsio_playback_current_frame: null {}", playback ? "buffer" : "playback"));
      return -1;
    }
    // The result is an int32_t: no message longer than its largest value is written.
    const size_t usable = std::min<size_t>(capacity, std::numeric_limits<int32_t>::max());
    // The span limits the target to `usable` bytes; a capacity above INT32_MAX is treated as
    // INT32_MAX.
    auto written = tamsio::serialize_into(playback->playback.current_frame(), std::span<uint8_t>(buffer, usable));
    if (!written) set_last_error(fmt::format("tamsio_playback_current_frame: {}", written.error().chain()));
    return written ? static_cast<int32_t>(*written) : 0;
  });
}

// Returns 1 with *out set, or 0 for a null argument; *out is left alone on 0.
int32_t tamsio_playback_current_frame_index(TamsioPlayback* playback, uint64_t* out) {
  return c_guard("tamsio_playback_current_frame_index", [&]() -> int32_t {
    if (!playback || !out) {
      set_last_error(fmt::format("tamsio_playback_current_frame_index: null {}", playback ? "out" : "playback"));
      return 0;
    }
    *out = playback->playback.current_frame_index();
    return 1;
  });
}

// Follows the same 1/0 convention as tamsio_playback_current_frame_index.
int32_t tamsio_playback_current_frame_timestamp(TamsioPlayback* playback, uint64_t* out) {
  return c_guard("tamsio_playback_current_frame_timestamp", [&]() -> int32_t {
    if (!playback || !out) {
      set_last_error(fmt::format("tamsio_playback_current_frame_timestamp: null {}", playback ? "out" : "playback"));
      return 0;
    }
    *out = playback->playback.current_frame_timestamp();
    return 1;
  });
}

// A null handle simply answers false; unlike the other entry points, it records no error text.
bool tamsio_playback_is_file_open(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_is_file_open",
                 [&] { return playback != nullptr && playback->playback.is_file_open(); });
}

bool tamsio_playback_reset(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_reset", [&] {
    if (!playback) {
      set_last_error("tamsio_playback_reset: null playback");
      return false;
    }
    // Returns whether the reset succeeded, recording the error chain only on failure.
    auto reset = playback->playback.reset();
    if (!reset) set_last_error(fmt::format("tamsio_playback_reset: {}", reset.error().chain()));
    return reset.has_value();
  });
}

// Returns the number of indexed records, or -1 when the handle is null or the index cannot be
// built.
int64_t tamsio_playback_record_count(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_record_count", [&]() -> int64_t {
    const auto* index = record_index("tamsio_playback_record_count", playback);
    return index ? static_cast<int64_t>(index->size()) : -1;
  });
}

int32_t tamsio_playback_record_info(TamsioPlayback* playback, uint64_t position, TamsioRecordInfo* out) {
  return c_guard("tamsio_playback_record_info", [&]() -> int32_t {
    // out is checked only for a live handle, so a null playback is reported by record_index as
    // "null playback" rather than "null out".
    if (playback && !out) {
      set_last_error("tamsio_playback_record_info: null out");
      return -1;
    }
    const auto* index = record_index("tamsio_playback_record_info", playback);
    if (!index) return -1;
    // position is unsigned, so only the upper bound needs checking: with 5 records, positions 0 to
    // 4 are accepted.
    if (position >= index->size()) {
      set_last_error(fmt::format("tamsio_playback_record_info: position {} is past the last of {} records", position,
                                 index->size()));
      return 0;
    }
    // *out is written only on success, and each C field gets the record field of the same name.
    const auto& r = index->records()[position];
    *out = TamsioRecordInfo{.offset = r.offset,
                            .timestamp_seconds = r.timestamp_seconds,
                            .timestamp_nanoseconds = r.timestamp_nanoseconds,
                            .data_size = r.data_size,
                            .frame_index_log = r.frame_index_log,
                            .message_version = r.message_version,
                            .message_type = r.message_type};
    return 1;
  });
}

// Returns a FileEnd code (matching the C constants checked above) or -1. end_offset may be null,
// and then it is skipped.
int32_t tamsio_playback_file_end(TamsioPlayback* playback, uint64_t* end_offset) {
  return c_guard("tamsio_playback_file_end", [&]() -> int32_t {
    const auto* index = record_index("tamsio_playback_file_end", playback);
    if (!index) return -1;
    if (end_offset) *end_offset = index->end_offset();
    return static_cast<int32_t>(index->end());
  });
}

// Every path is checked before anything is opened. The first null or non-UTF-8 path stops the call
// with its position in the message, and open_files is not called. A count of 0 passes an empty
// list to open_files.
bool tamsio_playback_open_files(TamsioPlayback* playback, const char* const* paths, size_t count) {
  return c_guard("tamsio_playback_open_files", [&] {
    if (!playback || !paths) {
      set_last_error(fmt::format("tamsio_playback_open_files: null {}", playback ? "paths" : "playback"));
      return false;
    }
    std::vector<std::string> texts;
    for (size_t k = 0; k < count; ++k) {
      if (!paths[k]) {
        set_last_error(fmt::format("tamsio_playback_open_files: null path {}", k));
        return false;
      }
      texts.emplace_back(paths[k]);
      if (!tamsio::is_valid_utf8(texts.back())) {
        set_last_error(fmt::format("tamsio_playback_open_files: path {} contains invalid UTF-8", k));
        return false;
      }
    }
    auto opened = playback->playback.open_files(texts);
    if (!opened) set_last_error(fmt::format("tamsio_playback_open_files: {}", opened.error().chain()));
    return opened.has_value();
  });
}

// Returns the frame count cast to int64_t, or -1 for a null handle or a failed count.
int64_t tamsio_playback_frame_count(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_frame_count", [&]() -> int64_t {
    if (!playback) {
      set_last_error("tamsio_playback_frame_count: null playback");
      return -1;
    }
    const auto count = frame_count("tamsio_playback_frame_count", playback);
    return count ? static_cast<int64_t>(*count) : -1;
  });
}

// Returns -2 for a null argument; -1 when counting, the position or reading fails; otherwise the
// bytes written, or 0 when serialisation fails. A negative index counts from the end, so -1 is the
// last frame.
int32_t tamsio_playback_read_frame(TamsioPlayback* playback, int64_t index, uint8_t* buffer, size_t capacity) {
  return c_guard("tamsio_playback_read_frame", [&]() -> int32_t {
    if (!playback || !buffer) {
      set_last_error(fmt::format("tamsio_playback_read_frame: null {}", playback ? "buffer" : "playback"));
      return -2;
    }
    const auto count = frame_count("tamsio_playback_read_frame", playback);
    if (!count) return -1;
    // end_ok stays false here: a position equal to the count names no frame.
    const auto i = frame_position("tamsio_playback_read_frame", index, *count);
    if (!i) return -1;
    // The frame is read into a local object and serialised from there, not taken from the current
    // frame.
    tamsio::TamsioFrame frame;
    if (const auto error = playback->playback.read_frame(*i, frame)) {
      set_last_error(fmt::format("tamsio_playback_read_frame: {}", error->debug()));
      return -1;
    }
    // Applies the same INT32_MAX limit as tamsio_playback_current_frame, so the count returned
    // fits int32_t.
    const size_t usable = std::min<size_t>(capacity, std::numeric_limits<int32_t>::max());
    auto written = tamsio::serialize_into(frame, std::span<uint8_t>(buffer, usable));
    if (!written) set_last_error(fmt::format("tamsio_playback_read_frame: {}", written.error().chain()));
    return written ? static_cast<int32_t>(*written) : 0;
  });
}

bool tamsio_playback_seek(TamsioPlayback* playback, int64_t index) {
  return c_guard("tamsio_playback_seek", [&] {
    if (!playback) {
      set_last_error("tamsio_playback_seek: null playback");
      return false;
    }
    const auto count = frame_count("tamsio_playback_seek", playback);
    if (!count) return false;
    // end_ok allows the position just past the last frame. With 10 frames, seek(10) and seek(-0)
    // are accepted, while read_frame refuses 10.
    const auto i = frame_position("tamsio_playback_seek", index, *count, true);
    if (!i) return false;
    auto sought = playback->playback.seek(*i);
    if (!sought) set_last_error(fmt::format("tamsio_playback_seek: {}", sought.error().chain()));
    return sought.has_value();
  });
}

// Returns -1 for a null argument, a failed count or a failed lookup. It returns 0 when the index
// is out of range or the time does not fit int64_t, and 1 with *out set.
int32_t tamsio_playback_frame_timestamp(TamsioPlayback* playback, int64_t index, int64_t* out) {
  return c_guard("tamsio_playback_frame_timestamp", [&]() -> int32_t {
    if (!playback || !out) {
      set_last_error(fmt::format("tamsio_playback_frame_timestamp: null {}", playback ? "out" : "playback"));
      return -1;
    }
    const auto count = frame_count("tamsio_playback_frame_timestamp", playback);
    if (!count) return -1;
    const auto i = frame_position("tamsio_playback_frame_timestamp", index, *count);
    if (!i) return 0;
    auto t = playback->playback.frame_timestamp(*i);
    if (!t) {
      set_last_error(fmt::format("tamsio_playback_frame_timestamp: {}", t.error().chain()));
      return -1;
    }
    // A time outside int64_t's range is refused with 0 rather than truncated.
    if (*t < std::numeric_limits<int64_t>::min() || *t > std::numeric_limits<int64_t>::max()) {
      set_last_error("tamsio_playback_frame_timestamp: the time does not fit in int64_t");
      return 0;
    }
    *out = static_cast<int64_t>(*t);
    return 1;
  });
}

void tamsio_playback_free(TamsioPlayback* playback) {
  // Deleting a null handle does nothing; after this call the handle must not be used again.
  c_guard("tamsio_playback_free", [&] { delete playback; });
}

}  // extern "C"
