// What a C playback handle points to: one playback engine, owned by the
// library from tamsio_playback_create until tamsio_playback_free.
#pragma once

#include "tamsio_playback_base/playback.hpp"

struct TamsioPlayback {
  tamsio::playback::Playback playback;
};
