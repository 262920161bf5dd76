// Reading a named file whole: bounded by the caller's limit whatever the file
// is (regular, device, pipe), and refusing paths a C string cannot carry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/read_file.hpp"

using namespace std::string_literals;
using tamsio::read_file;

namespace {

constexpr size_t kLimit = 1000;

std::string scratch(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / ("read_file_" + name)).string();
}

std::string write(const std::string& name, const std::string& bytes) {
  const std::string path = scratch(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// What read_file gives for a FIFO into which another thread writes `bytes`.
tamsio::Result<std::string> read_fifo(const std::string& name, const std::string& bytes) {
  const std::string path = scratch(name);
  std::filesystem::remove(path);
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // One write of at most a pipe's buffer completes as soon as the reader opens.
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << bytes; });
  auto read = read_file(path, kLimit);
  writer.join();
  std::filesystem::remove(path);
  return read;
}

}  // namespace

TEST(ReadFile, ReadsUpToTheLimitAndRefusesMore) {
  struct Case {
    std::string name;
    std::string path;
    std::string expected;  // the bytes, or the error message after "!"
  };
  const std::string at_limit(kLimit, 'x');
  const Case cases[] = {
      {"empty", write("empty", ""), ""},
      {"small", write("small", "a\0b\n"s), "a\0b\n"s},
      {"exactly the limit", write("at_limit", at_limit), at_limit},
      {"one byte over", write("over", at_limit + "y"), "!file is larger than 1000 bytes"},
      {"far over", write("far_over", std::string(100 * kLimit, 'z')), "!file is larger than 1000 bytes"},
      {"endless device", "/dev/zero", "!file is larger than 1000 bytes"},
      {"empty device", "/dev/null", ""},
      {"missing", scratch("missing"), "!No such file or directory (os error 2)"},
      {"directory", ::testing::TempDir(), "!Is a directory (os error 21)"},
      {"NUL inside the path", write("nul", "{}") + "\0.json"s, "!file name contained an unexpected NUL byte"},
      {"NUL at the end of the path", write("nul_end", "{}") + "\0"s,
       "!file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_file(c.path, kLimit);
    if (!c.expected.empty() && c.expected.front() == '!') {
      ASSERT_FALSE(read.has_value()) << read->size() << " bytes";
      EXPECT_EQ(read.error().chain(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().chain();
      EXPECT_EQ(*read, c.expected);
    }
  }
}

TEST(ReadFile, PipesAreBoundedLikeFiles) {
  auto small = read_fifo("fifo_small", "{\"eval\": {}}");
  ASSERT_TRUE(small.has_value()) << small.error().chain();
  EXPECT_EQ(*small, "{\"eval\": {}}");

  auto large = read_fifo("fifo_large", std::string(4 * kLimit, ' '));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().chain(), "file is larger than 1000 bytes");
}
