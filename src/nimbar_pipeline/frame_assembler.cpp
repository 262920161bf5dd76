#include "nimbar_pipeline/frame_assembler.hpp"

#include <bit>
#include <cmath>
#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace tamsio::nimbar {

namespace {

// Fills `p`, zeroed, with the frame point of `s`, given the cosine and sine of
// its elevation and azimuth. Written in place: a point built apart and copied
// in costs more than its arithmetic.
void fill_point(Point& p, const PointSample& s, int32_t nanosecs_since_frame, float cos_el, float sin_el,
                float cos_az, float sin_az) {
  p.nanosecs_since_frame = nanosecs_since_frame;
  p.point_index = static_cast<uint32_t>(s.elevation_index) | (static_cast<uint32_t>(s.azimuth_index) << 12);
  p.x = s.range * cos_el * cos_az;
  p.y = s.range * cos_el * sin_az;
  p.z = s.range * sin_el;
  p.radial_vel = s.radial_velocity;
  p.snr_linear = s.snr;
  p.calibrated_reflectance = s.reflectance;
  p.drop_reason = drop_code_of(s.drop_reason);
}

}  // namespace

Point point_from_sample(const PointSample& s, int32_t nanosecs_since_frame) {
  Point p{};
  fill_point(p, s, nanosecs_since_frame, std::cos(s.elevation), std::sin(s.elevation), std::cos(s.azimuth),
             std::sin(s.azimuth));
  return p;
}

const FrameAssembler::AngleCache& FrameAssembler::lookup(AngleCache& cache, float angle) {
  const uint32_t bits = std::bit_cast<uint32_t>(angle);
  if (!cache.filled || cache.bits != bits) {
    cache = AngleCache{.filled = true, .bits = bits, .cos = std::cos(angle), .sin = std::sin(angle)};
  }
  return cache;
}

FrameAssembler::FrameAssembler(bool filter_invalid_points)
    : filter_invalid_points_(filter_invalid_points), slot_(std::make_shared<LatestFrameSlot>()) {}

FrameAssembler::~FrameAssembler() {
  if (moved_.moved_from()) return;
  slot_->close();  // no frame will come any more: readers waiting for one return
  TLOG_INFO(kFrameAssemblerLogTarget, "FrameAssembler shutting down");
  TLOG_INFO(kFrameAssemblerLogTarget, "  Total frames assembled: {}", frames_assembled_);
  TLOG_INFO(kFrameAssemblerLogTarget, "  Total points assembled: {}", points_assembled_);
}

void FrameAssembler::process(const PipelineItem& item) {
  if (const auto* pair = std::get_if<PeakPair>(&item)) {
    add_pair(*pair);
  } else if (const auto* boundary = std::get_if<FrameBoundary>(&item)) {
    end_frame(boundary->frame_index);
  }
  // DroppedRamps: nothing to do.
}

void FrameAssembler::add_pair(const PeakPair& pair) {
  if (!in_progress_) {
    in_progress_ = true;
    FrameHeader& h = current_.header;
    h.timestamp_seconds = static_cast<int64_t>(pair.timestamp_seconds);
    h.timestamp_nanoseconds = static_cast<int32_t>(pair.timestamp_nanoseconds);
    h.frame_index = next_frame_index_;
    h.message_type = MessageType::TamsioFrame;
    h.device_type = DeviceType::Nmb;
    h.device_serial = 0;
    h.proto_version = kCurrentProtoVersion;
    h.api_version = kInterfaceVersion;
    h.firmware_version = Version{};
    h.hdl_version = Version{};
    current_.points.reserve(last_frame_points_);
  }
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(pair.ramp_count) << 14);
  for (const PointSample& s : pair.samples) {
    if (filter_invalid_points_ && s.drop_reason != DropReason::Valid) continue;
    const AngleCache& az = lookup(azimuth_, s.azimuth);
    const AngleCache& el = lookup(elevation_[s.elevation_index], s.elevation);
    fill_point(current_.points.emplace_back(), s, t, el.cos, el.sin, az.cos, az.sin);
  }
}

void FrameAssembler::end_frame(uint32_t frame_index) {
  if (in_progress_) {
    // The boundary names the frame that ended. It differs from the index given
    // at the frame's start for the first frame after start-up (begun before any
    // boundary) and for a frame during which the bridge resynchronised to a
    // heartbeat; the bridge's index is the sensor's, so it wins.
    current_.header.frame_index = frame_index;
    const size_t count = current_.points.size();
    ++frames_assembled_;
    points_assembled_ += count;
    TLOG_TRACE(kFrameAssemblerLogTarget, "Frame {} assembled: {} points", current_.header.frame_index, count);
    last_frame_points_ = count;
    slot_->publish(std::exchange(current_, TamsioFrame{}));
    in_progress_ = false;
  }
  next_frame_index_ = frame_index + 1;
}

}  // namespace tamsio::nimbar
