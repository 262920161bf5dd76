// The C face of playback: the engine itself, with its outcomes as codes and
// the current frame serialised into the caller's buffer. Error texts are
// discarded; nothing is logged about failures.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "common/c_guard.hpp"
#include "common/utf8.hpp"
#include "tamsio_api.h"
#include "tamsio_playback_base/cbind/playback_handle.hpp"
#include "tamsio_proto/frame_codec.hpp"

using tamsio::c_guard;
using tamsio::playback::PlaybackError;

extern "C" {

TamsioPlayback* tamsio_playback_create(bool filter_points) {
  return c_guard("tamsio_playback_create",
                 [&] { return new TamsioPlayback{tamsio::playback::Playback(filter_points)}; });
}

bool tamsio_playback_open_file(TamsioPlayback* playback, const char* path) {
  return c_guard("tamsio_playback_open_file", [&] {
    if (!playback || !path) return false;
    const std::string text(path);
    if (!tamsio::is_valid_utf8(text)) return false;
    return playback->playback.open_file(text).has_value();
  });
}

int32_t tamsio_playback_next_frame(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_next_frame", [&]() -> int32_t {
    if (!playback) return -2;
    const auto error = playback->playback.next_frame();
    if (!error) return 1;
    return error->kind() == PlaybackError::Kind::EndOfFile ? 0 : -1;
  });
}

int32_t tamsio_playback_current_frame(TamsioPlayback* playback, uint8_t* buffer, size_t capacity) {
  return c_guard("tamsio_playback_current_frame", [&]() -> int32_t {
    if (!playback || !buffer) return -1;
    // The result is an int32_t: no message longer than its largest value is written.
    const size_t usable = std::min<size_t>(capacity, std::numeric_limits<int32_t>::max());
    auto written = tamsio::serialize_into(playback->playback.current_frame(), std::span<uint8_t>(buffer, usable));
    return written ? static_cast<int32_t>(*written) : 0;
  });
}

int32_t tamsio_playback_current_frame_index(TamsioPlayback* playback, uint64_t* out) {
  return c_guard("tamsio_playback_current_frame_index", [&]() -> int32_t {
    if (!playback || !out) return 0;
    *out = playback->playback.current_frame_index();
    return 1;
  });
}

int32_t tamsio_playback_current_frame_timestamp(TamsioPlayback* playback, uint64_t* out) {
  return c_guard("tamsio_playback_current_frame_timestamp", [&]() -> int32_t {
    if (!playback || !out) return 0;
    *out = playback->playback.current_frame_timestamp();
    return 1;
  });
}

bool tamsio_playback_is_file_open(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_is_file_open",
                 [&] { return playback != nullptr && playback->playback.is_file_open(); });
}

bool tamsio_playback_reset(TamsioPlayback* playback) {
  return c_guard("tamsio_playback_reset",
                 [&] { return playback != nullptr && playback->playback.reset().has_value(); });
}

void tamsio_playback_free(TamsioPlayback* playback) {
  c_guard("tamsio_playback_free", [&] { delete playback; });
}

}  // extern "C"
