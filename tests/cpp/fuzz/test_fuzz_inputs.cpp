// Every kept input of every fuzz target, replayed through the target itself
// (its parser and its invariant checks): the seed corpus in fuzz/corpus/<target>/
// and the inputs that once broke a parser, in fuzz/regressions/<target>/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kFuzzDir = fs::path(TAMSIO_SOURCE_DIR) / "fuzz";

std::vector<uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs every file of `dir` through `target`; returns how many ran.
size_t replay(const std::string& name, const fs::path& dir) {
  if (!fs::is_directory(dir)) return 0;
  const auto& target = tamsio::fuzz::registry().at(name);
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto bytes = read_bytes(entry.path());
    try {
      target(bytes);
    } catch (const tamsio::fuzz::InvariantBroken& e) {
      ADD_FAILURE() << entry.path() << ": " << e.what();
    }
    ++count;
  }
  return count;
}

class FuzzInputs : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST(FuzzTargets, EveryInputFolderBelongsToARegisteredTarget) {
  EXPECT_GE(tamsio::fuzz::registry().size(), 8u);
  for (const char* kind : {"corpus", "regressions"}) {
    if (!fs::is_directory(kFuzzDir / kind)) continue;
    for (const auto& entry : fs::directory_iterator(kFuzzDir / kind)) {
      EXPECT_TRUE(tamsio::fuzz::registry().contains(entry.path().filename().string()))
          << entry.path() << " names no fuzz target";
    }
  }
}

TEST_P(FuzzInputs, SeedsAndKeptCrashesPassTheTarget) {
  ASSERT_TRUE(tamsio::fuzz::registry().contains(GetParam()));
  EXPECT_GT(replay(GetParam(), kFuzzDir / "corpus" / GetParam()), 0u) << "no seeds";
  replay(GetParam(), kFuzzDir / "regressions" / GetParam());
}

INSTANTIATE_TEST_SUITE_P(, FuzzInputs,
                         ::testing::Values("sensor_packet", "frame_decode", "point_group_decode", "config_json",
                                           "velocity_correction", "reflectance_scale", "socket_address",
                                           "data_log", "pcap_replay"),
                         [](const auto& info) { return info.param; });
