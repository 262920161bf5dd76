#include "tamsio_proto/point_group.hpp"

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
