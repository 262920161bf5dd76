// Helpers for the correction-file tests: paths of the committed fixtures and
// small files written on the fly for the malformed cases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace correction_files {

inline std::string fixture(const std::string& relative) {
  return std::string(TAMSIO_SOURCE_DIR) + "/tests/data/" + relative;
}

// Writes `bytes` unchanged to a file named after the running test and `tag`.
inline std::string write_temp(const std::string& tag, const std::string& bytes) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + tag;
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path.string();
}

}  // namespace correction_files
