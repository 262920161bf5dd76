// What both correction loaders refuse before parsing: a path that a C string
// cannot carry whole, and a file longer than they ever read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "correction_files.hpp"
#include "nimbar_dsp/reflectance_correction.hpp"
#include "nimbar_dsp/velocity_correction.hpp"

using namespace std::string_literals;
using correction_files::write_temp;
using tamsio::nimbar::kMaxCorrectionFileSize;

namespace {

struct Loader {
  const char* name;
  std::string valid_content;  // a file the loader takes
  std::string read_prefix;    // what comes before a read failure's cause
  std::function<tamsio::Result<void>(const std::string&)> load;
};

std::string lines(int n, const std::string& line) {
  std::string out;
  for (int k = 0; k < n; ++k) out += line;
  return out;
}

// `content` followed by one comment line that makes the file `size` bytes.
std::string padded_to(const std::string& content, size_t size) {
  return content + "#" + std::string(size - content.size() - 2, '-') + "\n";
}

const Loader kLoaders[] = {
    {"velocity", lines(128, "1,2,3,4,5,6\n"), "",
     [](const std::string& path) -> tamsio::Result<void> {
       auto r = tamsio::nimbar::load_velocity_correction(path);
       if (!r) return std::move(r).error();
       return {};
     }},
    {"reflectance", lines(128, "1.5\n"), "Failed to read reflectance scale file: ",
     [](const std::string& path) -> tamsio::Result<void> {
       auto r = tamsio::nimbar::load_reflectance_scale(path);
       if (!r) return std::move(r).error();
       return {};
     }},
};

}  // namespace

TEST(CorrectionFileLimits, PathsWithNulAndOversizedFilesAreRefused) {
  ASSERT_EQ(kMaxCorrectionFileSize, 1048576u);
  for (const Loader& loader : kLoaders) {
    SCOPED_TRACE(loader.name);
    const std::string name = loader.name;
    const std::string valid = write_temp(name + "_valid", loader.valid_content);
    struct Case {
      const char* what;
      std::string path;
      const char* cause;  // nullptr: the file loads
    };
    const Case cases[] = {
        {"the valid file", valid, nullptr},
        {"exactly at the limit",
         write_temp(name + "_at_limit", padded_to(loader.valid_content, kMaxCorrectionFileSize)), nullptr},
        // The part before the NUL names a file that would load.
        {"NUL inside the path", valid + "\0.old"s, "file name contained an unexpected NUL byte"},
        {"NUL at the end of the path", valid + "\0"s, "file name contained an unexpected NUL byte"},
        {"one byte over the limit",
         write_temp(name + "_over", padded_to(loader.valid_content, kMaxCorrectionFileSize + 1)),
         "file is larger than 1048576 bytes"},
        {"endless device", "/dev/zero", "file is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto loaded = loader.load(c.path);
      if (!c.cause) {
        EXPECT_TRUE(loaded.has_value()) << loaded.error().chain();
      } else {
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().chain(), loader.read_prefix + c.cause);
      }
    }
  }
}
