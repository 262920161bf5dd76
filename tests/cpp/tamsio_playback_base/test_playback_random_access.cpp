// Random access to a playback (frame count, frame i, seek, frames by time)
// and split recordings opened as one sequence, always against what reading
// the same files sequentially from the start gives: frame i must be the i-th
// frame that sequential reading yields, for single files and sets, with the
// invalid frames reading skips in between, and damaged sets must fail naming
// their file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/recording_files.hpp"
#include "tamsio_playback_base/playback.hpp"

using namespace tamsio;
using namespace tamsio::test;
using playback::Playback;
using playback::PlaybackError;
using Kind = PlaybackError::Kind;

namespace {

constexpr __int128 kSecond = 1'000'000'000;

// The frames sequential reading yields from the start, skipping the invalid
// frames it reports on the way; stops at the end or at any other error.
std::vector<TamsioFrame> read_sequentially(Playback& p) {
  std::vector<TamsioFrame> out;
  EXPECT_TRUE(p.reset());
  for (;;) {
    const auto error = p.next_frame();
    if (!error) {
      out.push_back(p.current_frame());
    } else if (error->kind() != Kind::InvalidFrame) {
      return out;
    }
  }
}

// The record time of numbered_frame(i) in nanoseconds.
__int128 time_of(uint32_t i) { return (1'700'000'000 + i) * kSecond + i * 1000 + 5; }

// Frames 0 to 7 with a point group (a record playback skips as invalid) before
// the first, between frames 3 and 4, and after the last.
std::string mixed_file(const ScratchDir& dir) {
  LogFileBuilder file;
  file.frame(with_type(numbered_frame(100), MessageType::PointGroup));
  for (uint32_t i = 0; i < 8; ++i) {
    file.frame(numbered_frame(i));
    if (i == 3) file.frame(with_type(numbered_frame(101), MessageType::PointGroup));
  }
  file.frame(with_type(numbered_frame(102), MessageType::Heartbeat));
  return file.write(dir / "mixed.tmso");
}

// Every frame by index and by seek, against the sequential list.
void expect_random_access_matches(Playback& p, const std::vector<TamsioFrame>& expected) {
  auto count = p.frame_count();
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, expected.size());
  for (uint64_t i = 0; i < expected.size(); ++i) {
    TamsioFrame frame;
    ASSERT_EQ(p.read_frame(i, frame), std::nullopt) << i;
    EXPECT_EQ(frame, expected[i]) << i;
  }
  // Backwards, so that every seek moves the position somewhere new.
  for (uint64_t i = expected.size(); i-- > 0;) {
    ASSERT_TRUE(p.seek(i)) << i;
    EXPECT_EQ(p.current_frame_index(), i);
    ASSERT_EQ(p.next_frame(), std::nullopt) << i;
    EXPECT_EQ(p.current_frame(), expected[i]) << i;
    EXPECT_EQ(p.current_frame_index(), i + 1);
  }
}

}  // namespace

TEST(PlaybackRandomAccess, FrameIIsTheIthFrameSequentialReadingYields) {
  ScratchDir dir;
  const auto path = mixed_file(dir);
  for (const bool filter : {true, false}) {
    Playback p(filter);
    ASSERT_TRUE(p.open_file(path));
    const auto expected = read_sequentially(p);
    ASSERT_EQ(expected.size(), 8u);
    expect_random_access_matches(p, expected);
  }
}

// Random reads leave the sequential read where it was, and the current frame
// as it was; seeking to the end ends reading, past it fails and moves nothing.
TEST(PlaybackRandomAccess, RandomReadsDoNotDisturbSequentialReading) {
  ScratchDir dir;
  const auto path = mixed_file(dir);
  Playback p(true);
  ASSERT_TRUE(p.open_file(path));
  const auto expected = read_sequentially(p);
  ASSERT_TRUE(p.reset());

  ASSERT_NE(p.next_frame(), std::nullopt);  // the leading point group
  ASSERT_EQ(p.next_frame(), std::nullopt);
  TamsioFrame frame;
  ASSERT_EQ(p.read_frame(6, frame), std::nullopt);
  EXPECT_EQ(frame, expected[6]);
  EXPECT_EQ(p.current_frame(), expected[0]);
  EXPECT_EQ(p.current_frame_index(), 1u);
  ASSERT_EQ(p.next_frame(), std::nullopt);
  EXPECT_EQ(p.current_frame(), expected[1]);

  auto past = p.read_frame(8, frame);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->debug(), "IOError(\"Frame 8 is past the last of 8 frames\")");
  auto bad_seek = p.seek(9);
  ASSERT_FALSE(bad_seek);
  EXPECT_EQ(bad_seek.error().message(), "Frame 9 is past the last of 8 frames");
  ASSERT_EQ(p.next_frame(), std::nullopt);
  EXPECT_EQ(p.current_frame(), expected[2]);

  ASSERT_TRUE(p.seek(8));
  EXPECT_EQ(p.current_frame_index(), 8u);
  EXPECT_EQ(p.next_frame(), PlaybackError::end_of_file());
  ASSERT_TRUE(p.reset());
  ASSERT_NE(p.next_frame(), std::nullopt);
  ASSERT_EQ(p.next_frame(), std::nullopt);
  EXPECT_EQ(p.current_frame(), expected[0]);
}

TEST(PlaybackRandomAccess, NothingWithoutAFile) {
  Playback p(true);
  TamsioFrame frame;
  EXPECT_EQ(p.frame_count().error().message(), "No file is open");
  EXPECT_EQ(p.seek(0).error().message(), "No file is open");
  EXPECT_EQ(p.read_frame(0, frame)->debug(), "IOError(\"No file is open\")");
  EXPECT_FALSE(p.frames_between(0, 1));
  EXPECT_TRUE(p.paths().empty());
}

// Time bounds include t0 and exclude t1; the frames need not be in time order.
TEST(PlaybackRandomAccess, FramesBetweenTimes) {
  ScratchDir dir;
  LogFileBuilder file;
  // Frames 0..5 in time order, then frame 6 stamped before frame 2 (a clock step).
  for (uint32_t i = 0; i < 6; ++i) file.frame(numbered_frame(i));
  TamsioFrame early = numbered_frame(6);
  early.header.timestamp_seconds = 1'700'000'001;
  early.header.timestamp_nanoseconds = 500'000'000;
  file.frame(early);
  const auto path = file.write(dir / "times.tmso");
  Playback p(true);
  ASSERT_TRUE(p.open_file(path));

  const __int128 early_time = 1'700'000'001 * kSecond + 500'000'000;
  const __int128 lowest = static_cast<__int128>(1) << 127;
  struct Case {
    const char* what;
    __int128 t0, t1;
    std::vector<uint64_t> frames;
  };
  const std::vector<Case> cases = {
      {"everything", lowest, ~lowest, {0, 1, 2, 3, 4, 5, 6}},
      {"t0 exactly on a frame is in", time_of(2), time_of(4), {2, 3}},
      {"t1 exactly on a frame is out", time_of(2), time_of(3), {2}},
      {"between frames", time_of(2) + 1, time_of(4) - 1, {3}},
      {"between two neighbours: nothing", time_of(3) + 1, time_of(4), {}},
      {"empty interval on a frame", time_of(3), time_of(3), {}},
      {"reversed bounds", time_of(4), time_of(2), {}},
      {"out of order frame in file order", time_of(1), time_of(3), {1, 2, 6}},
      {"only the stepped frame", early_time, early_time + 1, {6}},
      {"before every frame", 0, time_of(0), {}},
      {"after every frame", time_of(5) + 1, ~lowest, {}},
  };
  for (const auto& c : cases) {
    auto got = p.frames_between(c.t0, c.t1);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.frames) << c.what;
  }
  auto t = p.frame_timestamp(6);
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t == early_time);
}

// A recording split by the recorder reads as one sequence in file order, with
// the same frames by index as by reading; reset goes back to the first file.
TEST(PlaybackSplitRecording, FilesReadAsOneSequence) {
  ScratchDir dir;
  recorder::RecorderConfig config;
  config.output_path = dir / "rec.tmso";
  config.timestamp_filename = false;
  config.frames_per_file = 3;
  auto rec = recorder::TamsioRecorder::create(config);
  ASSERT_TRUE(rec);
  std::vector<TamsioFrame> frames;
  for (uint32_t i = 0; i < 8; ++i) {
    frames.push_back(numbered_frame(i));
    ASSERT_TRUE(rec->record_frame(frames.back()));
  }
  ASSERT_TRUE(std::move(*rec).finalize());
  std::vector<std::string> paths;
  for (const auto& name : dir.files()) paths.push_back(dir / name);
  ASSERT_EQ(paths.size(), 3u);

  Playback p(false);
  ASSERT_TRUE(p.open_files(paths));
  EXPECT_EQ(p.paths(), paths);
  EXPECT_EQ(p.cut_tail_warning(), std::nullopt);
  const auto sequential = read_sequentially(p);
  EXPECT_EQ(sequential, frames);
  EXPECT_EQ(p.records_read(), 8u);
  expect_random_access_matches(p, frames);

  // Any list of files, in the order given, the same file twice included.
  const std::vector<std::string> listed = {paths[2], paths[0], paths[2]};
  ASSERT_TRUE(p.open_files(listed));
  const std::vector<TamsioFrame> expected = {frames[6], frames[7], frames[0], frames[1], frames[2], frames[6],
                                             frames[7]};
  EXPECT_EQ(read_sequentially(p), expected);
  expect_random_access_matches(p, expected);
  ASSERT_TRUE(p.seek(5));
  ASSERT_EQ(p.next_frame(), std::nullopt);
  EXPECT_EQ(p.records_read(), 6u);
}

// The invalid frames playback skips count the same way across files: a file
// with point groups, an empty file and a file of point groups only.
TEST(PlaybackSplitRecording, SkippedRecordsAndEmptyFiles) {
  ScratchDir dir;
  const auto mixed = mixed_file(dir);
  const auto empty = LogFileBuilder().write(dir / "empty.tmso");
  const auto groups = LogFileBuilder()
                          .frame(with_type(numbered_frame(50), MessageType::PointGroup))
                          .write(dir / "groups.tmso");
  const auto last = LogFileBuilder().frame(numbered_frame(9)).write(dir / "last.tmso");
  Playback p(true);
  ASSERT_TRUE(p.open_files({empty, mixed, groups, empty, last}));
  const auto expected = read_sequentially(p);
  ASSERT_EQ(expected.size(), 9u);
  EXPECT_EQ(expected.back().header.frame_index, 9u);
  expect_random_access_matches(p, expected);
}

// What keeps a set from opening names the file; a file cut short is only
// accepted as the last one.
TEST(PlaybackSplitRecording, DamagedMembersFailTheOpenNamingTheFile) {
  ScratchDir dir;
  const auto good = LogFileBuilder().frame(numbered_frame(0)).frame(numbered_frame(1)).write(dir / "good.tmso");
  auto cut_bytes = LogFileBuilder().frame(numbered_frame(2)).frame(numbered_frame(3)).bytes;
  cut_bytes.resize(cut_bytes.size() - 7);
  write_bytes(dir / "cut.tmso", cut_bytes);
  auto header_cut = LogFileBuilder().frame(numbered_frame(2)).bytes;
  header_cut.resize(header_cut.size() + 10, 0);
  write_bytes(dir / "header_cut.tmso", header_cut);
  write_bytes(dir / "foreign.tmso", std::vector<uint8_t>{'N', 'O', 'T', 'A', 'L', 'O', 'G', '!', 0, 0});
  write_bytes(dir / "short.tmso", std::vector<uint8_t>{'T', 'M', 'S', 'O', 28, 0, 0, 0, 1, 2});
  const auto cut = dir / "cut.tmso";
  const size_t cut_record = 36 + 26 + encoded(numbered_frame(2)).size();
  const size_t cut_payload = encoded(numbered_frame(3)).size();

  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "No files given"},
      {{good, dir / "missing.tmso"}, dir / "missing.tmso" + ": No such file or directory (os error 2)"},
      {{dir / "foreign.tmso", good}, dir / "foreign.tmso" + ": Invalid file signature, not a valid Tamsio data log."},
      {{good, dir / "short.tmso"}, dir / "short.tmso" + ": Unexpected end of file: 2 of 28 bytes read"},
      {{cut, good},
       fmt::format("{}: cut short (frame record 1 at byte {} has {} of its {} payload bytes), but it is not the last "
                   "file of the recording",
                   cut, cut_record, cut_payload - 7, cut_payload)},
      {{good, dir / "header_cut.tmso", good},
       fmt::format("{}: cut short (frame record 1 at byte {} has 10 of its 26 header bytes), but it is not the last "
                   "file of the recording",
                   dir / "header_cut.tmso", cut_record)},
  };
  for (const auto& c : cases) {
    Playback p(true);
    ASSERT_TRUE(p.open_file(good));
    auto opened = p.open_files(c.paths);
    ASSERT_FALSE(opened) << c.error;
    EXPECT_EQ(opened.error().message(), c.error);
    // Nothing changed: the file open before is still the one read.
    EXPECT_EQ(p.paths(), std::vector<std::string>{good});
    EXPECT_EQ(p.frame_count().value(), 2u);
  }
}

// A last file cut short (a recorder killed mid-write) gives its complete
// frames, then the end, with one warning naming it; a cut first file of a
// set of one is the last file too.
TEST(PlaybackSplitRecording, CutLastFileEndsAtItsLastCompleteFrame) {
  ScratchDir dir;
  const auto first = LogFileBuilder().frame(numbered_frame(0)).frame(numbered_frame(1)).write(dir / "a.tmso");
  auto bytes = LogFileBuilder().frame(numbered_frame(2)).frame(numbered_frame(3)).bytes;
  const size_t cut_record = 36 + 26 + encoded(numbered_frame(2)).size();
  const size_t payload = encoded(numbered_frame(3)).size();
  bytes.resize(bytes.size() - 5);
  const auto cut = dir / "b.tmso";
  write_bytes(cut, bytes);
  const std::string warning = fmt::format(
      "{}: cut short (frame record 1 at byte {} has {} of its {} payload bytes); using the complete frames", cut,
      cut_record, payload - 5, payload);

  log::Capture capture;
  Playback p(false);
  ASSERT_TRUE(p.open_files({first, cut}));
  EXPECT_EQ(p.cut_tail_warning(), warning);
  EXPECT_EQ(capture.messages("tamsio_playback_base::playback"), std::vector<std::string>{warning});
  const auto expected = read_sequentially(p);
  EXPECT_EQ(expected, (std::vector<TamsioFrame>{numbered_frame(0), numbered_frame(1), numbered_frame(2)}));
  // The end is the end, every time.
  EXPECT_EQ(p.next_frame(), PlaybackError::end_of_file());
  EXPECT_EQ(p.next_frame(), PlaybackError::end_of_file());
  expect_random_access_matches(p, expected);
  ASSERT_TRUE(p.seek(3));
  EXPECT_EQ(p.next_frame(), PlaybackError::end_of_file());

  // Opened alone as a file, the same bytes end at the cut the same way, with
  // the same warning, once.
  capture.clear();
  Playback single(false);
  ASSERT_TRUE(single.open_file(cut));
  ASSERT_EQ(single.next_frame(), std::nullopt);
  EXPECT_EQ(single.next_frame(), PlaybackError::end_of_file());
  EXPECT_EQ(single.cut_tail_warning(), warning);
  EXPECT_EQ(single.take_cut_tail_notice(), warning);
  EXPECT_EQ(single.take_cut_tail_notice(), std::nullopt);
  ASSERT_TRUE(single.reset());
  ASSERT_EQ(single.next_frame(), std::nullopt);
  EXPECT_EQ(single.next_frame(), PlaybackError::end_of_file());
  EXPECT_EQ(capture.messages("tamsio_playback_base::playback"), std::vector<std::string>{warning});
  ASSERT_TRUE(single.open_files({cut}));
  ASSERT_EQ(single.next_frame(), std::nullopt);
  EXPECT_EQ(single.next_frame(), PlaybackError::end_of_file());
}

// A damaged record inside a set is an error naming its file, by index and by
// reading; a record whose header says frame but whose message is not one
// fails the same way by index as by reading.
TEST(PlaybackSplitRecording, ReadErrorsNameTheFile) {
  ScratchDir dir;
  const auto first = LogFileBuilder().frame(numbered_frame(0)).write(dir / "a.tmso");
  std::vector<uint8_t> garbage(40, 0xEE);
  const auto second = LogFileBuilder()
                          .record(garbage)
                          .record(encoded(with_type(numbered_frame(1), MessageType::PointGroup)))
                          .frame(numbered_frame(2))
                          .write(dir / "b.tmso");
  Playback p(false);
  ASSERT_TRUE(p.open_files({first, second}));
  std::vector<std::string> outcomes;
  for (int k = 0; k < 5; ++k) {
    const auto error = p.next_frame();
    outcomes.push_back(error ? error->debug() : "ok");
  }
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_TRUE(outcomes[1].starts_with("ParseError(\"" + second + ": ")) << outcomes[1];
  EXPECT_EQ(outcomes[2], "InvalidFrame(\"" + second + ": Unexpected message type: PointGroup, expected TamsioFrame\")");
  EXPECT_EQ(outcomes[3], "ok");
  EXPECT_EQ(outcomes[4], "EndOfFile");

  ASSERT_EQ(p.frame_count().value(), 4u);
  TamsioFrame frame;
  for (uint64_t i = 1; i < 3; ++i) {
    const auto error = p.read_frame(i, frame);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debug(), outcomes[i]);
  }
  ASSERT_EQ(p.read_frame(3, frame), std::nullopt);
  EXPECT_EQ(frame, numbered_frame(2));
}
