#include "nimbar_pipeline/points_pipeline.hpp"

namespace tamsio::nimbar {

void process_message(PipelineStages& stages, const ReceiverMessage& message) {
  for (const PipelineItem& item : stages.bridge.process(message)) {
    for (const PipelineItem& filtered : stages.filter.process(item)) {
      if (!stages.interpolator) {
        stages.assembler.process(filtered);
        continue;
      }
      for (const PipelineItem& interpolated : stages.interpolator->process(filtered)) {
        stages.assembler.process(interpolated);
      }
    }
  }
}

void process_batch(PipelineStages& stages, const ReceiverBatch& batch) {
  for (const ReceiverMessage& message : batch) process_message(stages, message);
}

}  // namespace tamsio::nimbar
