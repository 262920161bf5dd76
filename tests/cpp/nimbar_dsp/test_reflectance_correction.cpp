/*
 * Tests load_reflectance_scale, which turns a text file of 128 numbers into a ReflectanceScale or
 * returns an error whose message the tests compare word for word. Values may be split by line
 * feeds, CRLF or commas, and the fixtures that load contain comment and blank lines. The count is
 * judged only after all values are read, while a value that fails to parse ends the load at once.
 * A successful load logs one message on the nimbar_dsp::reflectance_correction target.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "correction_files.hpp"
#include "nimbar_dsp/reflectance_correction.hpp"

using tamsio::nimbar::load_reflectance_scale;
using tamsio::nimbar::ReflectanceScale;
using correction_files::fixture;
using correction_files::write_temp;

namespace {

// Factor k of the fixtures is 1 + k/64, exact in 32 bits.
ReflectanceScale fixture_factors() {
  ReflectanceScale s;
  // Every index from 0 to 127 gets a distinct value, so the comparison covers each loaded factor:
  // index 32 holds 1.5 and index 127 holds 2.984375.
  for (int k = 0; k < 128; ++k) s.factors[k] = 1.0f + static_cast<float>(k) / 64.0f;
  return s;
}

// Each value, the last one included, is followed by the separator, so values(3, ",") gives
// "0.5,0.5,0.5,". The trailing_comma case uses this to check that a final comma adds no empty
// value.
std::string values(int n, const char* separator = "\n") {
  std::string out;
  for (int k = 0; k < n; ++k) out += "0.5" + std::string(separator);
  return out;
}

}  // namespace

TEST(ReflectanceScaleLoader, AcceptsEveryLayoutOf128Values) {
  const char* files[] = {
      "reflectance_scale/one_per_line_128.txt",       // comments anywhere, blank lines
      "reflectance_scale/one_per_line_128_crlf.txt",  // Windows line ends, no final line end
      "reflectance_scale/one_line_128.csv",           // one line, ", " separators, trailing comma
      "reflectance_scale/mixed_128.csv",              // lines of many values and of one
  };
  for (const char* file : files) {
    // A fresh Capture for each file keeps the one expected log line apart from earlier loads.
    tamsio::log::Capture capture;
    auto loaded = load_reflectance_scale(fixture(file));
    ASSERT_TRUE(loaded) << file << ": " << loaded.error().chain();
    EXPECT_EQ(*loaded, fixture_factors()) << file;
    EXPECT_EQ(capture.messages("nimbar_dsp::reflectance_correction"),
              std::vector<std::string>{"Loaded 128 reflectance scale factors"})
        << file;
  }
}

// Both messages report the full count found, so the loader reads on past the 128th value: 129
// values yield "found 129", not an early error.
TEST(ReflectanceScaleLoader, CountIsCheckedAfterTheWholeFile) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"reflectance_scale/values_127.txt", "Expected 128 reflectance scale factors, found 127"},
      {"reflectance_scale/values_129.txt", "Expected 128 reflectance scale factors, found 129"},
  };
  for (const auto& c : cases) {
    auto loaded = load_reflectance_scale(fixture(c.file));
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST(ReflectanceScaleLoader, Failures) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // The field is quoted as 'bad value', without its surrounding spaces, so fields are trimmed
  // before parsing. A comment after a value on the same line becomes part of the field, and empty
  // fields are skipped rather than parsed.
  const Case cases[] = {
      {"letters", values(10) + "abc\n" + values(117), "Failed to parse 'abc' as f32"},
      {"letters_in_list", "1.0, 2.0 ,  bad value , 3\n", "Failed to parse 'bad value' as f32"},
      // A bad value fails at once, even when the count would be wrong too.
      {"bad_value_in_long_file", values(200) + "1..2\n", "Failed to parse '1..2' as f32"},
      {"hex", "0x1p3\n", "Failed to parse '0x1p3' as f32"},
      {"comment_after_value", "1.0 # gain\n", "Failed to parse '1.0 # gain' as f32"},
      {"empty_fields_only", ",,,\n , \n", "Expected 128 reflectance scale factors, found 0"},
      {"empty", "", "Expected 128 reflectance scale factors, found 0"},
      {"trailing_comma_adds_nothing", values(127, ",") + "\n", "Expected 128 reflectance scale factors, found 127"},
      {"not_utf8", values(128) + "\xe2\x82\n",
       "Failed to read reflectance scale file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto loaded = load_reflectance_scale(write_temp(c.name, c.content));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }

  auto missing = load_reflectance_scale(fixture("reflectance_scale/no_such_file.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to read reflectance scale file: No such file or directory (os error 2)");
}

TEST(ReflectanceScaleLoader, ValuesKeepTheirFileOrder) {
  std::string content = "# per row\n";
  for (int k = 0; k < 128; ++k) content += std::to_string(k) + (k % 3 == 2 ? "\n" : ", ");
  // Value 127 is the second of its row (127 % 3 is 1), so the last line ends in ", " and this line
  // feed closes it, yet the load must still find exactly 128 values.
  content += "\n";
  auto loaded = load_reflectance_scale(write_temp("ordered.csv", content));
  ASSERT_TRUE(loaded) << loaded.error().chain();
  for (int k = 0; k < 128; ++k) EXPECT_EQ(loaded->factors[k], static_cast<float>(k));
}

TEST(ReflectanceScale, UnityIsAllOnes) {
  for (float f : ReflectanceScale::unity().factors) EXPECT_EQ(f, 1.0f);
}
