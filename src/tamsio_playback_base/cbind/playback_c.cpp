// The C face of playback: the engine itself, with its outcomes as codes and
// the current frame serialised into the caller's buffer. Nothing is logged
// about failures; their texts are recorded for tamsio_last_error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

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
static_assert(TAMSIO_FILE_END_COMPLETE == static_cast<int>(FileEnd::Complete));
static_assert(TAMSIO_FILE_END_NO_SIGNATURE == static_cast<int>(FileEnd::NoSignature));
static_assert(TAMSIO_FILE_END_FILE_HEADER_CUT == static_cast<int>(FileEnd::FileHeaderCut));
static_assert(TAMSIO_FILE_END_RECORD_HEADER_CUT == static_cast<int>(FileEnd::RecordHeaderCut));
static_assert(TAMSIO_FILE_END_PAYLOAD_CUT == static_cast<int>(FileEnd::PayloadCut));

// The open file's record index, walked on first use; null after recording why
// under `function`'s name.
const tamsio::data_log::RecordIndex* record_index(const char* function, TamsioPlayback* playback) {
  if (!playback) {
    set_last_error(fmt::format("{}: null playback", function));
    return nullptr;
  }
  auto index = playback->playback.record_index();
  if (!index) {
    set_last_error(fmt::format("{}: {}", function, index.error().chain()));
    return nullptr;
  }
  return index->get();
}

}  // namespace

extern "C" {

TamsioPlayback* tamsio_playback_create(bool filter_points) {
  return c_guard("tamsio_playback_create",
                 [&] { return new TamsioPlayback{tamsio::playback::Playback(filter_points)}; });
}

bool tamsio_playback_open_file(TamsioPlayback* playback, const char* path) {
  return c_guard("tamsio_playback_open_file", [&] {
    if (!playback || !path) {
      set_last_error(fmt::format("tamsio_playback_open_file: null {}", playback ? "path" : "playback"));
      return false;
    }
    const std::string text(path);
    if (!tamsio::is_valid_utf8(text)) {
      set_last_error("tamsio_playback_open_file: path contains invalid UTF-8");
      return false;
    }
    auto opened = playback->playback.open_file(text);
    if (!opened) set_last_error(fmt::format("tamsio_playback_open_file: {}", opened.error().chain()));
    return opened.has_value();
  });
}

int32_t tamsio_playback_next_frame(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_next_frame", [&]() -> int32_t {
    if (!playback) {
      set_last_error("tamsio_playback_next_frame: null playback");
      return -2;
    }
    const auto error = playback->playback.next_frame();
    if (!error) return 1;
    if (error->kind() == PlaybackError::Kind::EndOfFile) return 0;
    set_last_error(fmt::format("tamsio_playback_next_frame: {}", error->debug()));
    return -1;
  });
}

int32_t tamsio_playback_current_frame(TamsioPlayback* playback, uint8_t* buffer, size_t capacity) {
  return c_guard("tamsio_playback_current_frame", [&]() -> int32_t {
    if (!playback || !buffer) {
      set_last_error(fmt::format("tamsio_playback_current_frame: null {}", playback ? "buffer" : "playback"));
      return -1;
    }
    // The result is an int32_t: no message longer than its largest value is written.
    const size_t usable = std::min<size_t>(capacity, std::numeric_limits<int32_t>::max());
    auto written = tamsio::serialize_into(playback->playback.current_frame(), std::span<uint8_t>(buffer, usable));
    if (!written) set_last_error(fmt::format("tamsio_playback_current_frame: {}", written.error().chain()));
    return written ? static_cast<int32_t>(*written) : 0;
  });
}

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
    auto reset = playback->playback.reset();
    if (!reset) set_last_error(fmt::format("tamsio_playback_reset: {}", reset.error().chain()));
    return reset.has_value();
  });
}

int64_t tamsio_playback_record_count(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_record_count", [&]() -> int64_t {
    const auto* index = record_index("tamsio_playback_record_count", playback);
    return index ? static_cast<int64_t>(index->size()) : -1;
  });
}

int32_t tamsio_playback_record_info(TamsioPlayback* playback, uint64_t position, TamsioRecordInfo* out) {
  return c_guard("tamsio_playback_record_info", [&]() -> int32_t {
    if (playback && !out) {
      set_last_error("tamsio_playback_record_info: null out");
      return -1;
    }
    const auto* index = record_index("tamsio_playback_record_info", playback);
    if (!index) return -1;
    if (position >= index->size()) {
      set_last_error(fmt::format("tamsio_playback_record_info: position {} is past the last of {} records", position,
                                 index->size()));
      return 0;
    }
    const auto& r = index->records()[position];
    *out = TamsioRecordInfo{.offset = r.offset,
                            .timestamp_seconds = r.timestamp_seconds,
                            .timestamp_nanoseconds = r.timestamp_nanoseconds,
                            .data_size = r.data_size,
                            .frame_index = r.frame_index,
                            .message_version = r.message_version,
                            .message_type = r.message_type};
    return 1;
  });
}

int32_t tamsio_playback_file_end(TamsioPlayback* playback, uint64_t* end_offset) {
  return c_guard("tamsio_playback_file_end", [&]() -> int32_t {
    const auto* index = record_index("tamsio_playback_file_end", playback);
    if (!index) return -1;
    if (end_offset) *end_offset = index->end_offset();
    return static_cast<int32_t>(index->end());
  });
}

void tamsio_playback_free(TamsioPlayback* playback) {
  c_guard("tamsio_playback_free", [&] { delete playback; });
}

}  // extern "C"
