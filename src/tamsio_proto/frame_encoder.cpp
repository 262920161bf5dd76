#include "tamsio_proto/frame_encoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "common/internal_fault.hpp"
#include "tamsio_proto/message_fields.hpp"
#include "tamsio_proto/message_framing.hpp"

namespace tamsio {

void FrameEncoder::FreeWords::operator()(capnp::word* words) const { std::free(words); }

// A message whose segments come from the encoder's arena, in the sizes the
// library's own builder with a 1024-word first segment chooses (the first at
// least 1024 words, each later one at least as large as all before it
// together), so that every object lands where that builder puts it and the
// bytes are the same. Segments that no longer fit come from the heap, zeroed.
//
// Segments are zeroed as they are handed out, except the one the point list
// asks for: the list is the last thing a frame allocates, alone in that
// segment, and every word of it is written (the landing pad and the list's
// tag by the library, all 48 bytes of every element by write_points), so it
// needs no zeros first. encode() checks that the list filled it exactly.
class FrameEncoder::ArenaBuilder final : public capnp::MessageBuilder {
 public:
  explicit ArenaBuilder(FrameEncoder& encoder) : encoder_(encoder) {}

  // The next segment asked for holds the point list alone.
  void expect_point_list() { point_list_next_ = true; }

  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum) override {
    const size_t size = std::max<size_t>(minimum, next_size_);
    next_size_ = segments_ == 0 ? size : next_size_ + size;
    ++segments_;
    const bool written_whole = std::exchange(point_list_next_, false);
    capnp::word* at = nullptr;
    if (size <= encoder_.arena_words_ - carved_) {
      at = encoder_.arena_.get() + carved_;
      if (!written_whole && carved_ < encoder_.dirty_words_) {
        const size_t dirty = std::min(size, encoder_.dirty_words_ - carved_);
        std::memset(static_cast<void*>(at), 0, dirty * sizeof(capnp::word));
      }
      carved_ += size;
      // Whatever is handed out may hold this message's bytes from now on,
      // even if building stops half-way.
      encoder_.dirty_words_ = std::max(encoder_.dirty_words_, carved_);
    } else {
      at = static_cast<capnp::word*>(std::calloc(size, sizeof(capnp::word)));
      if (at == nullptr) throw std::bad_alloc();
      encoder_.overflow_.emplace_back(at);
    }
    if (written_whole) point_list_ = kj::arrayPtr(at, minimum);
    return kj::arrayPtr(at, size);
  }

  // The segment the point list asked for (its requested words), if it asked.
  kj::ArrayPtr<capnp::word> point_list_segment() const { return point_list_; }

 private:
  FrameEncoder& encoder_;
  size_t next_size_ = proto::kFirstSegmentWords;
  size_t segments_ = 0;
  size_t carved_ = 0;
  bool point_list_next_ = false;
  kj::ArrayPtr<capnp::word> point_list_;
};

FrameEncoder::FrameEncoder(size_t capacity)
    : capacity_(capacity),
      arena_words_(capacity / sizeof(capnp::word)),
      arena_(static_cast<capnp::word*>(std::calloc(std::max<size_t>(arena_words_, 1), sizeof(capnp::word)))) {
  if (!arena_) throw std::bad_alloc();
}

Result<size_t> FrameEncoder::encode(const TamsioFrame& frame) {
  pieces_.clear();
  overflow_.clear();
  ArenaBuilder builder(*this);
  auto built = proto::build_frame(frame, builder, [&] { builder.expect_point_list(); });
  if (!built) return std::move(built).error();

  const auto segments = builder.getSegmentsForOutput();
  if (const auto list = builder.point_list_segment(); list.size() != 0) {
    const auto it = std::find_if(segments.begin(), segments.end(),
                                 [&](const auto& s) { return s.begin() == list.begin(); });
    TAMSIO_ASSERT(it != segments.end() && it->size() == list.size(),
                  "the point list's segment of {} words holds {} words", list.size(),
                  it != segments.end() ? it->size() : 0);
  }
  const size_t size = capnp::computeSerializedSizeInWords(segments) * sizeof(capnp::word);
  if (size > capacity_) return Error("Buffer too small");

  table_.resize(proto::segment_table_size(segments.size()));
  proto::write_segment_table(segments, table_.data());
  pieces_.emplace_back(table_);
  for (const auto& s : segments) pieces_.emplace_back(reinterpret_cast<const uint8_t*>(s.begin()), s.size() * sizeof(capnp::word));
  return size;
}

}  // namespace tamsio
