#include "points_client/group_assembler.hpp"

#include <limits>

#include "common/log.hpp"
#include "tamsio_proto/version.hpp"

namespace tamsio::points {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;

using std::chrono::system_clock;

struct Stamp {
  int64_t seconds;
  int32_t nanoseconds;  // 0 to 999,999,999
};

// A header time with its nanoseconds brought into 0..999,999,999: whole
// seconds (also negative ones) move into the seconds, which saturate at the
// ends of their range rather than wrap.
Stamp normalised(int64_t seconds, int32_t nanoseconds) {
  int64_t carry = nanoseconds / kNanosPerSecond;
  int64_t rest = nanoseconds % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    carry -= 1;
  }
  int64_t s = 0;
  if (__builtin_add_overflow(seconds, carry, &s)) {
    return carry > 0 ? Stamp{std::numeric_limits<int64_t>::max(), 999'999'999}
                     : Stamp{std::numeric_limits<int64_t>::min(), 0};
  }
  return Stamp{s, static_cast<int32_t>(rest)};
}

Stamp header_time(const FrameHeader& h) { return normalised(h.timestamp_seconds, h.timestamp_nanoseconds); }

// The host clock as seconds and nanoseconds since the epoch; 0 and 0 before it.
Stamp clock_time(system_clock::time_point now) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns < 0) return Stamp{0, 0};
  return Stamp{ns / kNanosPerSecond, static_cast<int32_t>(ns % kNanosPerSecond)};
}

// A group's time as a clock reading for the latency histogram. Times before
// the epoch read as the epoch and times from 2242 on as 2242, so that the
// difference to an arrival always fits the clock's range; either is far
// outside the histogram, as the true latency would be.
system_clock::time_point reference_time(Stamp t) {
  constexpr int64_t kLatestSeconds = int64_t{1} << 33;
  if (t.seconds < 0) return system_clock::time_point{};
  const int64_t s = t.seconds < kLatestSeconds ? t.seconds : kLatestSeconds;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(s) + std::chrono::nanoseconds(t.nanoseconds)));
}

timing::HistogramRange latency_range(bool track_timing) {
  return track_timing ? timing::HistogramRange{0, 5000, 200} : timing::HistogramRange{0, 50000, 100};
}

timing::HistogramRange interval_range(bool track_timing) {
  return track_timing ? timing::HistogramRange{0, 500, 25} : timing::HistogramRange{0, 1000, 1};
}

}  // namespace

PointsClientShared::PointsClientShared(bool track_timing)
    : timing("PointsClient - PointGroup stream", latency_range(track_timing), interval_range(track_timing),
             track_timing) {}

PointGroupAssembler::PointGroupAssembler(const PointsClientOptions& options, std::optional<spn::SpnFilter> filter,
                                         std::shared_ptr<PointsClientShared> shared, size_t max_frame_points)
    : filter_points_(options.filter_points),
      use_msg_stamps_(options.use_msg_stamps),
      filter_(std::move(filter)),
      shared_(std::move(shared)),
      max_frame_points_(max_frame_points) {}

void PointGroupAssembler::handle(std::span<const uint8_t> datagram, bool truncated, system_clock::time_point now,
                                 std::chrono::steady_clock::time_point now_monotonic) {
  // Decoding. A datagram cut to the receive buffer is not decoded at all:
  // whatever its first bytes say, they are not the whole message.
  if (truncated) {
    shared_->undecodable.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto decoded = decode_point_group(datagram);
  if (!decoded) {
    shared_->undecodable.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const PointGroup& group = *decoded;
  if (group.header.message_type != MessageType::PointGroup) return;

  // Timing: latency against the group's own time, or none (the host's time).
  if (shared_->timing.enabled()) {
    const system_clock::time_point reference = use_msg_stamps_ ? reference_time(header_time(group.header)) : now;
    shared_->timing.record_arrival(reference, now, now_monotonic);
  }
  shared_->point_groups_received.fetch_add(1, std::memory_order_relaxed);

  // Sequence: a jump forward counts the groups in between as lost (in 32-bit
  // arithmetic, so 4,294,967,295 followed by 0 is no gap); a repeated,
  // smaller or restarted number counts nothing.
  const uint32_t s = group.info.sequence;
  if (previous_sequence_) {
    const uint32_t expected = *previous_sequence_ + 1u;
    if (s > expected) {
      const uint32_t lost = s - expected;
      const uint64_t total = shared_->point_groups_dropped.fetch_add(lost, std::memory_order_relaxed) + lost;
      TLOG_WARN(kPointsClientLogTarget, "Dropped {} PointGroup messages ({} total)", lost, total);
    }
  }
  previous_sequence_ = s;

  // Noise filter: the group judged goes on one group later.
  if (filter_) {
    std::optional<PointGroup> judged = filter_->process(group);
    if (judged) assemble(*judged, group, now);
    return;
  }
  assemble(group, group, now);
}

void PointGroupAssembler::assemble(const PointGroup& g, const PointGroup& decoded, system_clock::time_point now) {
  const uint32_t f = g.header.frame_index;
  if (!frame_index_) frame_index_ = f;
  if (f != *frame_index_) {
    // Frame boundary, in either direction.
    const Stamp time = use_msg_stamps_ ? header_time(decoded.header) : clock_time(now);
    if (publishing_) {
      std::optional<TamsioFrame> replaced = shared_->latest.publish(std::move(frame_));
      // The replaced frame's storage takes the next frame's points.
      frame_ = replaced ? std::move(*replaced) : TamsioFrame{};
      frame_.points.clear();
      frame_.config.clear();
    } else {
      // The first frame since creation most likely started part-way through.
      frame_.points.clear();
      publishing_ = true;
    }
    frame_full_ = false;
    frame_index_ = f;
    frame_.header = g.header;
    frame_.header.timestamp_seconds = time.seconds;
    frame_.header.timestamp_nanoseconds = time.nanoseconds;
    frame_.header.message_type = MessageType::TamsioFrame;
    frame_.header.api_version = kInterfaceVersion;
    if (!is_compatible_proto_version(g.header.proto_version)) {
      TLOG_WARN(kPointsClientLogTarget, "Received incompatible proto version {} to API proto version {}",
                g.header.proto_version.short_text(), kCurrentProtoVersion.short_text());
    }
  }
  append_points(g);
}

void PointGroupAssembler::append_points(const PointGroup& g) {
  for (const Point& p : g.points) {
    if (filter_points_ && !p.is_valid()) continue;
    if (frame_.points.size() >= max_frame_points_) {
      if (!frame_full_) {
        frame_full_ = true;
        TLOG_WARN(kPointsClientLogTarget, "Frame {} reached {} points, the most a frame holds; its further points are discarded",
                  *frame_index_, max_frame_points_);
      }
      return;
    }
    frame_.points.push_back(p);
  }
}

}  // namespace tamsio::points
