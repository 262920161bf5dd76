// Stages log their statistics when they are released. A stage can be moved
// (out of the result that built it, into the pipeline that runs it); this flag
// travels with the move so that only the last owner reports.
#pragma once

namespace tamsio::nimbar {

class MovedFromFlag {
 public:
  MovedFromFlag() = default;
  MovedFromFlag(MovedFromFlag&& other) noexcept : moved_from_(other.moved_from_) { other.moved_from_ = true; }
  MovedFromFlag& operator=(MovedFromFlag&&) = delete;
  MovedFromFlag(const MovedFromFlag&) = delete;
  MovedFromFlag& operator=(const MovedFromFlag&) = delete;

  // True when the owner's state has been moved to another object.
  bool moved_from() const { return moved_from_; }

 private:
  bool moved_from_ = false;
};

}  // namespace tamsio::nimbar
