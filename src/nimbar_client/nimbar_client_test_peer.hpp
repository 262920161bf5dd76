// What tests and benchmarks look at inside a NimbarClient: its runtime, the
// receiver and pipeline task of the current run, the status slot. Not part of
// the client's interface; nothing in the kit itself uses it.
#pragma once

#include <memory>

#include "nimbar_client/nimbar_client.hpp"

namespace tamsio::nimbar {

struct NimbarClientTestPeer {
  // True once a start has succeeded (the client then has a frame reader).
  static bool has_reader(const NimbarClient& c) { return c.reader_.has_value(); }
  static rt::Runtime& runtime(NimbarClient& c) { return *c.runtime_; }
  // The receiver of the current run; null before a start and after stop.
  static const NimbarReceiver* receiver(const NimbarClient& c) { return c.receiver_.get(); }
  // The pipeline task of the current run; null when none is held.
  static const rt::TaskHandle* pipeline_task(const NimbarClient& c) {
    return c.pipeline_task_ ? &*c.pipeline_task_ : nullptr;
  }
  static const std::shared_ptr<SensorStatusSlot>& status_slot(const NimbarClient& c) { return c.status_; }
};

}  // namespace tamsio::nimbar
