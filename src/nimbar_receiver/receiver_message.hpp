// What the raw data receiver hands to the pipeline: decoded sensor messages in
// arrival order, moved through the channel a whole batch at a time.
#pragma once

#include <variant>
#include <vector>

#include "common/bounded_channel.hpp"
#include "nimbar_receiver/sensor_records.hpp"

namespace tamsio::nimbar {

// A peaks message handed on after its place in the sequence had passed: it
// arrived after the reorder window gave up waiting for it, or repeats one
// already handed on. It belongs to no frame still open unless it completes
// the pair whose up-ramp is pending.
struct LatePeaks {
  PeaksRecord record;
};

// One peaks message (opcode 4) in sequence order, one heartbeat (opcode 5),
// or a late peaks message; timestamps already replaced by the host's receive
// time unless the sensor's are kept. A heartbeat is always followed in its
// batch by a copy of its embedded peaks as a peaks message.
using ReceiverMessage = std::variant<PeaksRecord, HealthRecord, LatePeaks>;

// Messages in arrival order; moved into the channel whole.
using ReceiverBatch = std::vector<ReceiverMessage>;

// The two ends of the channel from the receiver to the pipeline.
using BatchSender = rt::BoundedSender<ReceiverBatch>;
using BatchReceiver = rt::BoundedReceiver<ReceiverBatch>;

}  // namespace tamsio::nimbar
