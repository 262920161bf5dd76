/*
 * Tests ElevationInterpolator, which rebuilds samples at configured missing elevation indices from
 * the mean of the rows just above and below, taken from the pair before and the pair after.
 * process holds up to two pairs: the middle pair can only be completed once the pair after it
 * arrives, so the oldest is handed on when a third pair comes. Any other item, a FrameBoundary or
 * DroppedRamps, flushes the held pairs ahead of itself and empties both slots. A missing row with
 * no valid, adjacent and agreeing source on each side becomes InvalidInterpolation, and create
 * checks the indices and logs its thresholds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "nimbar_pipeline/elevation_interpolator.hpp"
#include "pipeline_fixtures.hpp"
#include "support/float_values.hpp"

using tamsio::kElevationInterpolatorLogTarget;

using namespace pipeline_fixtures;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {
using tamsio::test::kNaN;

ElevationInterpolator make_interpolator(std::vector<uint8_t> missing) {
  ElevationInterpConfig config;
  config.missing_elevations = std::move(missing);
  auto interpolator = ElevationInterpolator::create(config);
  // A rejected config becomes an exception, so the test fails at once instead of going on with an
  // empty result.
  if (!interpolator) throw std::runtime_error(interpolator.error().message());
  return std::move(*interpolator);
}

// A pair with a valid sample on every channel at switch setting `s`. The
// values depend on the channel and on `layer`, so that a mean names its sources.
PeakPair layered_pair(uint16_t ramp_count, uint8_t s, uint8_t mirror_dir, int layer) {
  PeakPair p = blank_pair(ramp_count, s, mirror_dir);
  for (size_t c = 0; c < kChannels; ++c) {
    PointSample& x = p.samples[c];
    x.drop_reason = DropReason::Valid;
    // Each field mixes layer and channel so that a mean points to its sources. For example,
    // reflectance is 102 for layer 0, channel 2 and 301 for layer 2, channel 1, so 201.5 comes
    // only from that pairing.
    x.range = 20.0f + static_cast<float>(layer) + (0.1f + 0.2f * static_cast<float>(layer)) * static_cast<float>(c);
    x.radial_velocity = 1.0f + 0.05f * static_cast<float>(layer) + 0.01f * static_cast<float>(c * (layer + 1));
    x.reflectance = 100.0f * static_cast<float>(layer + 1) + static_cast<float>(c);
    x.snr = 10.0f + 20.0f * static_cast<float>(layer) + static_cast<float>(c);
    x.azimuth = 0.01f * static_cast<float>(ramp_count);
    // Elevation follows the index that blank_pair gives, c × 32 + s × 2, so each row has its own
    // position.
    x.elevation = 0.3f - 0.002f * static_cast<float>(x.elevation_index);
  }
  return p;
}

// Runs before, current and after through a fresh interpolator, then a
// boundary; returns the current pair as handed on.
PeakPair interpolate(ElevationInterpolator& interpolator, const PeakPair& before, const PeakPair& current,
                     const PeakPair& after) {
  EXPECT_TRUE(interpolator.process(before).empty());
  EXPECT_TRUE(interpolator.process(current).empty());
  // The after pair hands on the before pair. The boundary then flushes current and after in that
  // order, so rest[0] is the current pair as rebuilt.
  EXPECT_EQ(pairs_of(interpolator.process(after)).size(), 1u);
  const std::vector<PeakPair> rest = pairs_of(interpolator.process(FrameBoundary{1}));
  EXPECT_EQ(rest.size(), 2u);
  return rest.at(0);
}

}  // namespace

TEST(ElevationInterpolator, CreationValidatesTheMissingRows) {
  struct Case {
    std::vector<uint8_t> missing;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{0}, "Cannot interpolate elevation index 0 (boundary)"},
      {{254}, "Cannot interpolate elevation index 254 (boundary)"},
      {{3}, "Elevation index 3 must be even"},
      {{255}, "Elevation index 255 must be even"},
      {{2, 0, 3}, "Cannot interpolate elevation index 0 (boundary)"},
      {{2, 7, 254}, "Elevation index 7 must be even"},
      {{2, 252, 128}, nullptr},
  };
  for (const auto& c : cases) {
    ElevationInterpConfig config;
    config.missing_elevations = c.missing;
    Capture capture;
    auto interpolator = ElevationInterpolator::create(config);
    // On every case, the free validator accepts exactly the lists that create accepts.
    EXPECT_EQ(validate_missing_elevations(c.missing).has_value(), c.error == nullptr);
    if (c.error) {
      ASSERT_FALSE(interpolator);
      EXPECT_EQ(interpolator.error().message(), c.error);
      // A rejected config logs nothing on the interpolator target.
      EXPECT_TRUE(capture.messages(kElevationInterpolatorLogTarget).empty());
    } else {
      ASSERT_TRUE(interpolator);
      // is_missing takes a channel and a switch setting: (0, 1) is index 2, (7, 14) is 7 × 32 + 28
      // = 252 and (4, 0) is 128, while (0, 2) is 4, which is not listed.
      EXPECT_TRUE(interpolator->is_missing(0, 1));
      EXPECT_TRUE(interpolator->is_missing(7, 14));
      EXPECT_TRUE(interpolator->is_missing(4, 0));
      EXPECT_FALSE(interpolator->is_missing(0, 2));
      // The config sets only missing_elevations, so the logged 5 m and 0.25 m/s are its defaults.
      // These are the same limits the source tests probe.
      EXPECT_EQ(capture.messages(kElevationInterpolatorLogTarget),
                std::vector<std::string>{"ElevationInterpolator: range_threshold=5.000m, doppler_threshold=0.250m/s"});
    }
  }
}

// Pairs 10, 12, 14: the middle pair's missing row is rebuilt from the rows
// directly above and below it, found by switch setting and mirror direction.
TEST(ElevationInterpolator, SourceChannelsBySwitchSettingAndMirrorDirection) {
  struct Case {
    const char* name;
    uint8_t missing;  // the middle pair's channel and switch setting
    uint8_t s_before, s_after;
    uint8_t mirror_dir;
    int from_before, from_after;  // source channels; -1: not rebuilt
  };
  // With missing 62 (channel 1, switch 15) and mirror 1, the row before is 60 on channel 1 at
  // switch 14, and the row after is 64 on channel 2 at switch 0. Mirror 0 swaps which pair
  // supplies which channel. The wrong sweep direction at switch 0 or 15 leaves the sample
  // unrebuilt.
  const Case cases[] = {
      {"middle row, forward sweep", 66, 0, 2, 1, 2, 2},
      {"middle row, reverse sweep", 66, 2, 0, 0, 2, 2},
      {"switch 14", 60, 13, 15, 1, 1, 1},
      {"switch 15, mirror 1: next channel after", 62, 14, 0, 1, 1, 2},
      {"switch 15, mirror 0: next channel before", 62, 0, 14, 0, 2, 1},
      {"switch 0, mirror 1: previous channel before", 64, 15, 1, 1, 1, 2},
      {"switch 0, mirror 0: previous channel after", 64, 1, 15, 0, 2, 1},
      {"switch 15 with the other mirror direction", 62, 14, 0, 0, -1, -1},
      {"switch 0 with the other mirror direction", 64, 1, 15, 1, -1, -1},
      {"mirror value 2 counts as not 1", 62, 0, 14, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElevationInterpolator interpolator = make_interpolator({c.missing});
    // Inverts blank_pair's index c × 32 + s × 2: for example, 66 gives channel 2 and switch (66 /
    // 2) % 16 = 1.
    const size_t channel = c.missing >> 5;
    const uint8_t s = static_cast<uint8_t>((c.missing / 2) % 16);
    const PeakPair before = layered_pair(10, c.s_before, c.mirror_dir, 0);
    const PeakPair current = layered_pair(12, s, c.mirror_dir, 1);
    const PeakPair after = layered_pair(14, c.s_after, c.mirror_dir, 2);
    const PeakPair out = interpolate(interpolator, before, current, after);

    const PointSample& got = out.samples[channel];
    ASSERT_EQ(got.elevation_index, c.missing);
    if (c.from_before < 0) {
      EXPECT_EQ(got.drop_reason, DropReason::InvalidInterpolation);
      // A sample that is not rebuilt keeps its own range and only has its drop reason changed.
      EXPECT_EQ(got.range, current.samples[channel].range);
    } else {
      const PointSample& p = before.samples[static_cast<size_t>(c.from_before)];
      const PointSample& n = after.samples[static_cast<size_t>(c.from_after)];
      EXPECT_EQ(got.drop_reason, DropReason::Valid);
      // Exact equality pins the mean to (p + n) * 0.5f computed in float.
      EXPECT_EQ(got.range, (p.range + n.range) * 0.5f);
      EXPECT_EQ(got.radial_velocity, (p.radial_velocity + n.radial_velocity) * 0.5f);
      EXPECT_EQ(got.reflectance, (p.reflectance + n.reflectance) * 0.5f);
      EXPECT_EQ(got.snr, (p.snr + n.snr) * 0.5f);
      // Position stays the middle pair's own.
      EXPECT_EQ(got.azimuth, current.samples[channel].azimuth);
      EXPECT_EQ(got.elevation, current.samples[channel].elevation);
      EXPECT_EQ(got.azimuth_index, current.samples[channel].azimuth_index);
    }
    for (size_t k = 0; k < kChannels; ++k) {
      if (k == channel) continue;
      // A byte comparison shows that every other channel passes through untouched.
      EXPECT_EQ(std::memcmp(&out.samples[k], &current.samples[k], sizeof(PointSample)), 0) << "channel " << k;
    }
  }
}

// missing_elevations [2]; pairs with switch settings 0, 1 and 2; channel 0 of
// the middle pair is rebuilt only when both sources are valid, adjacent and agree.
TEST(ElevationInterpolator, SourcesMustBeValidAdjacentAndAgree) {
  struct Case {
    const char* name;
    std::function<void(PeakPair& before, PeakPair& current, PeakPair& after)> change;
    DropReason expected;
  };
  // Missing {2} is channel 0 at switch 1, with sources at index 0 before and index 4 after.
  // Unchanged, the ranges differ by 2 m and the velocities by 0.1. A 4.5 m gap passes and 5 m
  // fails, so ranges must differ by less than 5 m, and velocities 0.25 apart fail. A ramp gap of 4
  // on either side fails where 2 passes, and a NaN range or an invalid source also fails. A
  // missing point that is itself invalid is still rebuilt.
  const Case cases[] = {
      {"clean", [](PeakPair&, PeakPair&, PeakPair&) {}, DropReason::Valid},
      {"ranges 4.5 m apart", [](PeakPair& b, PeakPair&, PeakPair& a) { a.samples[0].range = b.samples[0].range + 4.5f; },
       DropReason::Valid},
      {"ranges 5 m apart", [](PeakPair& b, PeakPair&, PeakPair& a) { a.samples[0].range = b.samples[0].range + 5.0f; },
       DropReason::InvalidInterpolation},
      {"ranges 10 m apart", [](PeakPair& b, PeakPair&, PeakPair& a) { a.samples[0].range = b.samples[0].range + 10.0f; },
       DropReason::InvalidInterpolation},
      {"velocities 0.25 apart",
       [](PeakPair& b, PeakPair&, PeakPair& a) {
         b.samples[0].radial_velocity = 1.0f;
         a.samples[0].radial_velocity = 1.25f;
       },
       DropReason::InvalidInterpolation},
      {"range not a number", [](PeakPair& b, PeakPair&, PeakPair&) { b.samples[0].range = kNaN; },
       DropReason::InvalidInterpolation},
      {"source before invalid",
       [](PeakPair& b, PeakPair&, PeakPair&) { b.samples[0].drop_reason = DropReason::SpatialOutlierRejection; },
       DropReason::InvalidInterpolation},
      {"source after invalid",
       [](PeakPair&, PeakPair&, PeakPair& a) { a.samples[0].drop_reason = DropReason::InvalidPeakZeroPower; },
       DropReason::InvalidInterpolation},
      {"source rows not adjacent",
       [](PeakPair&, PeakPair&, PeakPair& a) { a.samples[0].elevation_index = 6; }, DropReason::InvalidInterpolation},
      {"gap after: ramps 10, 12, 16", [](PeakPair&, PeakPair&, PeakPair& a) { a.ramp_count = 16; },
       DropReason::InvalidInterpolation},
      {"gap before: ramps 8, 12, 14", [](PeakPair& b, PeakPair&, PeakPair&) { b.ramp_count = 8; },
       DropReason::InvalidInterpolation},
      {"invalid missing point is rebuilt",
       [](PeakPair&, PeakPair& c, PeakPair&) { c.samples[0].drop_reason = DropReason::InvalidPeakZeroPower; },
       DropReason::Valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElevationInterpolator interpolator = make_interpolator({2});
    PeakPair before = layered_pair(10, 0, 1, 0);
    PeakPair current = layered_pair(12, 1, 1, 1);
    PeakPair after = layered_pair(14, 2, 1, 2);
    c.change(before, current, after);
    const PeakPair out = interpolate(interpolator, before, current, after);
    EXPECT_EQ(out.samples[0].drop_reason, c.expected);
    // Channels 1 to 7 at switch 1 sit at indices 34, 66 and so on, none of them listed, so they
    // stay valid.
    for (size_t k = 1; k < kChannels; ++k) EXPECT_EQ(out.samples[k].drop_reason, DropReason::Valid) << k;
  }
}

TEST(ElevationInterpolator, PairsAreHeldAndFlushedByAnyOtherItem) {
  // Missing 2 and 34 are channels 0 and 1 at switch 1, which is the switch setting of b and d.
  ElevationInterpolator interpolator = make_interpolator({2, 34});
  const PeakPair a = layered_pair(10, 0, 1, 0);
  const PeakPair b = layered_pair(12, 1, 1, 1);
  const PeakPair c = layered_pair(14, 2, 1, 2);
  const PeakPair d = layered_pair(16, 1, 1, 0);
  EXPECT_TRUE(interpolator.process(a).empty());
  EXPECT_TRUE(interpolator.process(b).empty());
  // c lets b be completed, so a is handed on, and d then hands on b.
  EXPECT_EQ(describe(interpolator.process(c)), std::vector<std::string>{"pair 10"});
  EXPECT_EQ(describe(interpolator.process(d)), std::vector<std::string>{"pair 12"});
  const PipelineItems flushed = interpolator.process(FrameBoundary{7});
  EXPECT_EQ(describe(flushed), (std::vector<std::string>{"pair 14", "pair 16", "boundary 7"}));
  // The pair before the boundary has no next pair: its missing rows (switch
  // setting 1, channels 0 and 1) become invalid.
  const PeakPair last = std::get<PeakPair>(flushed[1]);
  EXPECT_EQ(last.samples[0].drop_reason, DropReason::InvalidInterpolation);
  EXPECT_EQ(last.samples[1].drop_reason, DropReason::InvalidInterpolation);
  EXPECT_EQ(last.samples[2].drop_reason, DropReason::Valid);

  // Both slots are empty after the boundary: the first pair of the next frame
  // has no pair before it.
  EXPECT_TRUE(interpolator.process(b).empty());
  EXPECT_TRUE(interpolator.process(c).empty());
  const PipelineItems gap = interpolator.process(DroppedRamps{3});
  EXPECT_EQ(describe(gap), (std::vector<std::string>{"pair 12", "pair 14", "dropped 3"}));
  EXPECT_EQ(std::get<PeakPair>(gap[0]).samples[0].drop_reason, DropReason::InvalidInterpolation);
  // With nothing held, a boundary is handed on alone.
  EXPECT_EQ(describe(interpolator.process(FrameBoundary{8})), std::vector<std::string>{"boundary 8"});
  EXPECT_TRUE(interpolator.process(a).empty());
  // A single held pair is flushed by the next boundary.
  EXPECT_EQ(describe(interpolator.process(FrameBoundary{9})), (std::vector<std::string>{"pair 10", "boundary 9"}));
}
