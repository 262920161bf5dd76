// What a C recorder handle points to: one recorder, owned by the library from
// tamsio_recorder_create until tamsio_recorder_finalize.
#pragma once

#include "tamsio_recorder/recorder.hpp"

struct TamsioRecorder {
  tamsio::recorder::TamsioRecorder recorder;
};
