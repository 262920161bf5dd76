// What the raw data receiver hands to the pipeline: decoded sensor messages in
// arrival order, moved through the channel a whole batch at a time.
#pragma once

#include <variant>
#include <vector>

#include "nimbar_receiver/sensor_records.hpp"

namespace tamsio::nimbar {

// One peaks message (opcode 4) or one heartbeat (opcode 5), timestamps already
// replaced by the host's receive time unless the sensor's are kept.
using ReceiverMessage = std::variant<PeaksRecord, HealthRecord>;

using ReceiverBatch = std::vector<ReceiverMessage>;

}  // namespace tamsio::nimbar
