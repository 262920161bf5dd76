/*
 * Tests load_velocity_correction, which reads 128 CSV rows of six floats, putting the first three
 * into forward[row] and the last three into reverse[row]. Comment and blank lines are skipped and
 * do not count as rows, and CRLF and LF files load alike. A wrong column count or an unparsable
 * field gives a message that names the data row and column. A 129th row fails as soon as it is
 * seen, while too few rows fail after the end of the file. The file is only read: its write time
 * is unchanged, and a file without write permission still loads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "correction_files.hpp"
#include "nimbar_dsp/velocity_correction.hpp"

using tamsio::kVelocityCorrectionLogTarget;

using tamsio::nimbar::load_velocity_correction;
using tamsio::nimbar::VelocityCorrection;
using correction_files::fixture;
using correction_files::write_temp;

namespace {

// `n` valid data rows, each ending with a line feed.
std::string rows(int n) {
  std::string out;
  // Each row parses to forward {1, 2, 3} and reverse {4, 5, 6}, so rows(128) loads with
  // forward[127][2] equal to 3.
  for (int k = 0; k < n; ++k) out += "1,2,3,4,5,6\n";
  return out;
}

}  // namespace

TEST(VelocityCorrectionLoader, ReadsBothTablesFromCommentedFile) {
  tamsio::log::Capture capture;
  const auto path = fixture("velocity_correction/rows_128.csv");
  // The write time is taken before loading and compared afterwards, to show that the loader leaves
  // the file unwritten.
  const auto before = std::filesystem::last_write_time(path);

  auto loaded = load_velocity_correction(path);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  for (int k = 0; k < 128; ++k) {
    const float kf = static_cast<float>(k);
    // Row k of the fixture holds k/4, -k/8, 1e-3, -k/2, k/16 and -2e-3. The divisions are by
    // powers of two and therefore exact, so exact equality holds; row 12, for example, gives
    // forward 3 and -1.5.
    EXPECT_EQ(loaded->forward[k][0], kf * 0.25f) << k;
    EXPECT_EQ(loaded->forward[k][1], -kf / 8.0f) << k;
    EXPECT_EQ(loaded->forward[k][2], 1e-3f) << k;
    EXPECT_EQ(loaded->reverse[k][0], -kf / 2.0f) << k;
    EXPECT_EQ(loaded->reverse[k][1], kf / 16.0f) << k;
    EXPECT_EQ(loaded->reverse[k][2], -2e-3f) << k;
  }
  EXPECT_EQ(capture.messages(kVelocityCorrectionLogTarget),
            std::vector<std::string>{
                "Successfully loaded 128×3 forward and 128×3 reverse velocity correction coefficients"});
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
}

TEST(VelocityCorrectionLoader, WindowsLineEndsLoadLikeLineFeeds) {
  auto lf = load_velocity_correction(fixture("velocity_correction/rows_128.csv"));
  auto crlf = load_velocity_correction(fixture("velocity_correction/rows_128_crlf.csv"));
  ASSERT_TRUE(lf) << lf.error().chain();
  ASSERT_TRUE(crlf) << crlf.error().chain();
  EXPECT_EQ(*lf, *crlf);
}

TEST(VelocityCorrectionLoader, AcceptsNumberNotationsAndSpacing) {
  // Signs, exponents, bare fractions, tabs, a no-break space (U+00A0) and no
  // final line feed.
  const std::string first = std::string(" +1.5e2 ,\t-.5,3.") + "\xc2\xa0" + ",  -0 , 1E-3 ,+7 \r\n";
  // One odd first row, 126 plain rows and a last row with no line feed make 128 rows. Row 0 parses
  // to 150, -0.5, 3, -0, 0.001 and 7 once the spaces, tab, no-break space and CR around its fields
  // are dropped.
  auto loaded = load_velocity_correction(write_temp("v.csv", first + rows(126) + "1,2,3,4,5,6"));
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->forward[0], (std::array<float, 3>{150.0f, -0.5f, 3.0f}));
  EXPECT_EQ(loaded->reverse[0], (std::array<float, 3>{-0.0f, 1e-3f, 7.0f}));
  // -0.0f compares equal to 0.0f, so only signbit shows that the negative zero is kept.
  EXPECT_TRUE(std::signbit(loaded->reverse[0][0]));
  EXPECT_EQ(loaded->reverse[127], (std::array<float, 3>{4.0f, 5.0f, 6.0f}));
}

TEST(VelocityCorrectionLoader, FailuresNameTheRowAndField) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const std::string header = "# fwd0,fwd1,fwd2,rev0,rev1,rev2\n\n";
  // Rows are counted from 0 among data lines only, and columns 0 to 2 are reported as forward and
  // 3 to 5 as reverse. A trailing comma adds an empty seventh column, and a semicolon is not a
  // separator, so 1;2;3;4;5;6 is one column. A field of spaces is reported as an empty string,
  // which shows fields are trimmed before parsing.
  const Case cases[] = {
      {"five_fields", header + "1,2,3,4,5\n" + rows(127), "Row 0 has 5 columns, expected 6"},
      {"seven_fields", header + "1,2,3,4,5,6,7\n" + rows(127), "Row 0 has 7 columns, expected 6"},
      {"trailing_comma", "1,2,3,4,5,6,\n" + rows(127), "Row 0 has 7 columns, expected 6"},
      // Comment and blank lines do not count as rows.
      {"third_row", header + rows(2) + "# note\n\n1;2;3;4;5;6\n", "Row 2 has 1 columns, expected 6"},
      {"forward_letter", "1,2,x,4,5,6\n" + rows(127),
       "Failed to parse forward coefficient at row 0, col 2: invalid float literal"},
      {"reverse_letter", "1,2,3,4,5,x\n" + rows(127),
       "Failed to parse reverse coefficient at row 0, col 5: invalid float literal"},
      {"forward_empty", rows(5) + "1, ,3,4,5,6\n",
       "Failed to parse forward coefficient at row 5, col 1: cannot parse float from empty string"},
      {"reverse_empty", rows(1) + "1,2,3,,5,6\n",
       "Failed to parse reverse coefficient at row 1, col 3: cannot parse float from empty string"},
      {"not_a_decimal", "1,2,3,4,5,0x10\n", "Failed to parse reverse coefficient at row 0, col 5: invalid float literal"},
      {"infinity_word", "inf,2,3,4,5,6\n", "Failed to parse forward coefficient at row 0, col 0: invalid float literal"},
      {"127_rows", header + rows(127), "Velocity correction file has 127 rows, expected 128"},
      {"only_comments", header + "# nothing\n", "Velocity correction file has 0 rows, expected 128"},
      {"empty", "", "Velocity correction file has 0 rows, expected 128"},
      {"129th_row", rows(129), "Too many rows in velocity correction file (expected 128)"},
      // The first bad line stops the load, even before a later bad byte.
      {"bad_row_before_bad_byte", "1,2\n\xff\n", "Row 0 has 2 columns, expected 6"},
      {"not_utf8", rows(3) + "1,2,3,4,5,\xc3\x28\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto loaded = load_velocity_correction(write_temp(c.name, c.content));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

TEST(VelocityCorrectionLoader, RowCountFixtures) {
  auto short_file = load_velocity_correction(fixture("velocity_correction/rows_127.csv"));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message(), "Velocity correction file has 127 rows, expected 128");

  // The 129th row fails although only blank lines follow it.
  auto long_file = load_velocity_correction(fixture("velocity_correction/rows_129.csv"));
  ASSERT_FALSE(long_file);
  EXPECT_EQ(long_file.error().message(), "Too many rows in velocity correction file (expected 128)");
}

TEST(VelocityCorrectionLoader, UnreadablePathsGiveTheSystemText) {
  auto missing = load_velocity_correction(fixture("velocity_correction/no_such_file.csv"));
  ASSERT_FALSE(missing);
  // Unlike the reflectance loader, read failures here carry only the system text, with no prefix.
  // A directory path fails at the read with os error 21.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto directory = load_velocity_correction(fixture("velocity_correction"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

TEST(VelocityCorrectionLoader, ReadsFileWithoutWritePermission) {
  const auto path = write_temp("readonly.csv", rows(128));
  // Only read bits are left, which shows the loader needs no write access to open the file.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  auto loaded = load_velocity_correction(path);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->forward[127][2], 3.0f);
  std::filesystem::remove(path);
}
