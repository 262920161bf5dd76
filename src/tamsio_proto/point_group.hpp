// Point groups: the 32-point messages of the point stream. A group carries a
// frame header, its sender's running sequence number and four blocks of eight
// points, one per receive channel; points are kept in block-major order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "tamsio_proto/frame_header.hpp"
#include "tamsio_proto/point.hpp"

namespace tamsio {

inline constexpr size_t kBlocksPerGroup = 4;
inline constexpr size_t kChannelsPerBlock = 8;
inline constexpr size_t kPointsPerGroup = kBlocksPerGroup * kChannelsPerBlock;

struct PointGroupInfo {
  uint32_t sequence = 0;  // sender's running message number
  uint32_t aux0 = 0;      // carried, not interpreted
  uint32_t aux1 = 0;      // carried, not interpreted

  bool operator==(const PointGroupInfo&) const = default;
};

struct PointGroup {
  FrameHeader header;
  PointGroupInfo info;
  std::array<Point, kPointsPerGroup> points{};  // point of block b, channel c at b * 8 + c

  bool operator==(const PointGroup&) const = default;
};

// The framed `PointGroup` message; every block and point is written.
Result<std::vector<uint8_t>> encode_point_group(const PointGroup& group);

// Reads one framed `PointGroup` message. Always yields 32 points: an absent
// block or point reads as all zeros. A group holds no lists, so what it decodes
// to is fixed in size whatever the message claims. Fails like decode_frame on
// malformed bytes and on a messageType or dropReason outside the schema.
Result<PointGroup> decode_point_group(std::span<const uint8_t> bytes);

}  // namespace tamsio
