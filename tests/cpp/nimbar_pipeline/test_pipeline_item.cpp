/*
 * Checks that PipelineItems, a list of peak pairs, frame boundaries and dropped-ramp markers,
 * keeps its items in order whether they sit inline or on the heap. The helpers build n alternating
 * items and the text describe should return for them, so every copy, move and clear is checked
 * against one expected sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pipeline_fixtures.hpp"

using namespace pipeline_fixtures;

namespace {

std::vector<std::string> expected_items(size_t n) {
  std::vector<std::string> out;
  // Even indices are pairs and odd ones boundaries, mirroring filled(); n = 3 gives "pair 0",
  // "boundary 1", "pair 2".
  for (size_t i = 0; i < n; ++i) out.push_back(i % 2 ? fmt::format("boundary {}", i) : fmt::format("pair {}", i));
  return out;
}

PipelineItems filled(size_t n) {
  PipelineItems items;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2) {
      items.push_back(FrameBoundary{static_cast<uint32_t>(i)});
    } else {
      items.push_back(blank_pair(static_cast<uint16_t>(i)));
    }
  }
  return items;
}

}  // namespace

// Up to four items stay inline; more move to the heap and stay in order
// through copies and moves.
TEST(PipelineItems, InlineThenHeapInOrder) {
  for (const size_t n : {0u, 1u, 4u, 5u, 40u}) {
    SCOPED_TRACE(n);
    PipelineItems items = filled(n);
    EXPECT_EQ(items.size(), n);
    EXPECT_EQ(items.on_heap(), n > PipelineItems::kInline);
    EXPECT_EQ(describe(items), expected_items(n));

    const PipelineItems copy = items;
    EXPECT_EQ(describe(copy), expected_items(n));
    PipelineItems moved = std::move(items);
    EXPECT_EQ(describe(moved), expected_items(n));
    EXPECT_TRUE(items.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    PipelineItems assigned = filled(3);
    assigned = std::move(moved);
    EXPECT_EQ(describe(assigned), expected_items(n));
    assigned.clear();
    EXPECT_TRUE(assigned.empty());
    // Clearing a list that had moved to the heap returns it to inline storage.
    EXPECT_FALSE(assigned.on_heap());
    assigned.push_back(DroppedRamps{2});
    EXPECT_EQ(describe(assigned), std::vector<std::string>{"dropped 2"});
  }
}
