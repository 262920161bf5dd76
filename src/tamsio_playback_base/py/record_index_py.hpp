// What a Python RecordIndex holds: a shared, immutable index, so arrays handed
// out keep it alive after the playback that built it opens another file.
#pragma once

#include <memory>

#include "tamsio_playback_base/record_index.hpp"

namespace tamsio::py_bind {

struct PyRecordIndex {
  std::shared_ptr<const data_log::RecordIndex> index;
};

}  // namespace tamsio::py_bind
