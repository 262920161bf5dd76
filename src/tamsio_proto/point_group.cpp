#include "tamsio_proto/point_group.hpp"

#include <cstring>

#include "tamsio_proto/message_fields.hpp"
#include "tamsio_proto/message_framing.hpp"

namespace tamsio {

namespace {

schema::Point::Builder init_channel(schema::PointBlock::Builder block, size_t channel) {
  switch (channel) {
    case 0: return block.initChannel0();
    case 1: return block.initChannel1();
    case 2: return block.initChannel2();
    case 3: return block.initChannel3();
    case 4: return block.initChannel4();
    case 5: return block.initChannel5();
    case 6: return block.initChannel6();
    default: return block.initChannel7();
  }
}

schema::PointBlock::Builder init_block(schema::PointGroup::Builder group, size_t block) {
  switch (block) {
    case 0: return group.initBlock0();
    case 1: return group.initBlock1();
    case 2: return group.initBlock2();
    default: return group.initBlock3();
  }
}

// Reads the present channels of `block`; absent ones stay zero.
Result<void> read_block(schema::PointBlock::Reader block, Point* out) {
  const bool present[kChannelsPerBlock] = {block.hasChannel0(), block.hasChannel1(), block.hasChannel2(),
                                           block.hasChannel3(), block.hasChannel4(), block.hasChannel5(),
                                           block.hasChannel6(), block.hasChannel7()};
  for (size_t c = 0; c < kChannelsPerBlock; ++c) {
    if (!present[c]) continue;
    schema::Point::Reader p;
    switch (c) {
      case 0: p = block.getChannel0(); break;
      case 1: p = block.getChannel1(); break;
      case 2: p = block.getChannel2(); break;
      case 3: p = block.getChannel3(); break;
      case 4: p = block.getChannel4(); break;
      case 5: p = block.getChannel5(); break;
      case 6: p = block.getChannel6(); break;
      default: p = block.getChannel7(); break;
    }
    if (auto r = proto::read_point_into(p, out[c]); !r) return r;
  }
  return {};
}

// The blocks of a group as its encoder lays them out, read straight from the
// message's single segment: every block and channel pointer either null or a
// struct pointer into the segment, each block with at least eight pointers and
// each point with at least the six data words that hold its 42 bytes. The
// points of a block are copied as they are found, with no reader per point.
// Anything else (more segments, far pointers, short points, pointers out of
// bounds) is left to the schema's readers, which decide what it means.
class GroupBlocks {
 public:
  enum class Outcome { Read, Irregular, BadDropReason };

  // `bytes` holds a framed message that the library has already opened.
  explicit GroupBlocks(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 * sizeof(capnp::word) || load_u32(bytes.data()) != 0) return;
    const size_t words = load_u32(bytes.data() + 4);
    if (words > bytes.size() / sizeof(capnp::word) - 1) return;
    segment_ = bytes.data() + sizeof(capnp::word);
    words_ = words;
  }

  // Reads the four blocks into `points` (32 zeroed points). On BadDropReason
  // `bad_drop_reason` names the first point's code outside the schema.
  Outcome read(Point* points, unsigned& bad_drop_reason) const {
    if (segment_ == nullptr) return Outcome::Irregular;
    Target root;
    if (!follow(0, root) || root.null || root.pointers < 2 + kBlocksPerGroup) return Outcome::Irregular;
    for (size_t b = 0; b < kBlocksPerGroup; ++b) {
      Target block;
      if (!follow(root.pointer_word(2 + b), block)) return Outcome::Irregular;
      if (block.null) continue;
      if (block.pointers < kChannelsPerBlock) return Outcome::Irregular;
      Target channel[kChannelsPerBlock];
      for (size_t c = 0; c < kChannelsPerBlock; ++c) {
        if (!follow(block.pointer_word(c), channel[c]) || (!channel[c].null && channel[c].data_words < 6)) {
          return Outcome::Irregular;
        }
      }
      for (size_t c = 0; c < kChannelsPerBlock; ++c) {
        if (channel[c].null) continue;
        Point& out = points[b * kChannelsPerBlock + c];
        std::memcpy(&out, segment_ + channel[c].start * sizeof(capnp::word), kEncodedPointBytes);
        if (out.drop_reason >= kDropCodeCount) {
          bad_drop_reason = out.drop_reason;
          return Outcome::BadDropReason;
        }
      }
    }
    return Outcome::Read;
  }

 private:
  struct Target {
    bool null = true;
    size_t start = 0;  // first data word
    size_t data_words = 0;
    size_t pointers = 0;
    size_t pointer_word(size_t i) const { return start + data_words + i; }
  };

  static uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // The struct the pointer at segment word `at` points to; false when it is not
  // a struct pointer within the segment. A null pointer is a null target.
  bool follow(size_t at, Target& out) const {
    out = Target{};
    if (at >= words_) return false;
    uint64_t pointer;
    std::memcpy(&pointer, segment_ + at * sizeof(capnp::word), sizeof pointer);
    if (pointer == 0) return true;
    if ((pointer & 3) != 0) return false;
    const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(pointer)) >> 2;
    const int64_t start = static_cast<int64_t>(at) + 1 + offset;
    out.null = false;
    out.data_words = (pointer >> 32) & 0xFFFF;
    out.pointers = pointer >> 48;
    if (start < 0 || static_cast<uint64_t>(start) + out.data_words + out.pointers > words_) return false;
    out.start = static_cast<size_t>(start);
    return true;
  }

  const uint8_t* segment_ = nullptr;
  size_t words_ = 0;
};

}  // namespace

Result<std::vector<uint8_t>> encode_point_group(const PointGroup& group) {
  proto::FrameMessageBuilder builder;
  auto r = proto::guard_build([&] {
    auto root = builder.initRoot<schema::PointGroup>();
    proto::write_header(root.initHeader(), group.header);
    auto info = root.initInfo();
    info.setSequence(group.info.sequence);
    info.setAux0(group.info.aux0);
    info.setAux1(group.info.aux1);
    for (size_t b = 0; b < kBlocksPerGroup; ++b) {
      auto block = init_block(root, b);
      for (size_t c = 0; c < kChannelsPerBlock; ++c) {
        proto::write_point(init_channel(block, c), group.points[b * kChannelsPerBlock + c]);
      }
    }
  });
  if (!r) return std::move(r).error();
  return proto::to_framed_bytes(builder);
}

Result<PointGroup> decode_point_group(std::span<const uint8_t> bytes) {
  PointGroup group;
  auto r = proto::read_framed(bytes, [&](capnp::MessageReader& reader, size_t) -> Result<void> {
    auto root = reader.getRoot<schema::PointGroup>();
    auto header = proto::read_header(root.getHeader());
    if (!header) return std::move(header).error();
    group.header = *header;
    auto info = root.getInfo();
    group.info = {info.getSequence(), info.getAux0(), info.getAux1()};
    unsigned bad_drop_reason = 0;
    switch (GroupBlocks(bytes).read(group.points.data(), bad_drop_reason)) {
      case GroupBlocks::Outcome::Read: return {};
      case GroupBlocks::Outcome::BadDropReason: return Error(proto::enum_not_in_schema("DropCode", bad_drop_reason));
      case GroupBlocks::Outcome::Irregular: group.points = {}; break;
    }
    const bool present[kBlocksPerGroup] = {root.hasBlock0(), root.hasBlock1(), root.hasBlock2(),
                                           root.hasBlock3()};
    for (size_t b = 0; b < kBlocksPerGroup; ++b) {
      if (!present[b]) continue;
      schema::PointBlock::Reader block;
      switch (b) {
        case 0: block = root.getBlock0(); break;
        case 1: block = root.getBlock1(); break;
        case 2: block = root.getBlock2(); break;
        default: block = root.getBlock3(); break;
      }
      if (auto rb = read_block(block, &group.points[b * kChannelsPerBlock]); !rb) return rb;
    }
    return {};
  });
  if (!r) return std::move(r).error();
  return group;
}

}  // namespace tamsio
