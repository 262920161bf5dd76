// Playback of data log files: the normal road (frames, end of file, reset,
// filtering), and every way a file can be wrong, each with its outcome and
// where the file stands afterwards. Files are assembled byte by byte, so the
// reader is checked against the format, not against the recorder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/recording_files.hpp"
#include "tamsio_playback_base/data_log_reader.hpp"
#include "tamsio_playback_base/playback.hpp"

using namespace tamsio;
using namespace tamsio::test;
using playback::Playback;
using playback::PlaybackError;
using Kind = PlaybackError::Kind;
using tamsio::log::Capture;
using tamsio::log::Level;

namespace {

constexpr const char* kReaderTarget = "tamsio_playback_base::data_log_reader";

// Outcome of one read: "ok", or the error's debug form.
std::string read_one(Playback& p) {
  const auto error = p.next_frame();
  return error ? error->debug() : "ok";
}

std::vector<std::string> read_all(Playback& p, size_t reads) {
  std::vector<std::string> out;
  for (size_t i = 0; i < reads; ++i) out.push_back(read_one(p));
  return out;
}

}  // namespace

TEST(Playback, NothingWorksWithoutAFile) {
  Playback p(true);
  EXPECT_FALSE(p.is_file_open());
  EXPECT_EQ(read_one(p), "IOError(\"No file is open\")");
  auto reset = p.reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "No file is open");
  EXPECT_EQ(p.current_frame(), make_default_frame());
  EXPECT_EQ(p.current_frame_index(), 0u);
  EXPECT_EQ(p.current_frame_timestamp(), 0u);
}

TEST(Playback, ThreeFramesThenEndOfFileAndReset) {
  ScratchDir dir;
  LogFileBuilder file;
  std::vector<TamsioFrame> frames;
  for (uint32_t i = 0; i < 3; ++i) frames.push_back(numbered_frame(i));
  for (const auto& f : frames) file.frame(f);
  const auto path = file.write(dir / "three.tmso");

  Playback p(false);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_TRUE(p.is_file_open());
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(read_one(p), "ok");
    EXPECT_EQ(p.current_frame_index(), i + 1);
    EXPECT_EQ(p.current_frame(), frames[i]);
    EXPECT_EQ(p.current_frame_timestamp(), (1'700'000'000 + i) * 1'000'000'000 + i * 1000 + 5);
  }
  EXPECT_EQ(read_all(p, 2), (std::vector<std::string>{"EndOfFile", "EndOfFile"}));
  EXPECT_EQ(p.current_frame_index(), 3u);

  ASSERT_TRUE(p.reset());
  EXPECT_EQ(p.current_frame_index(), 0u);
  ASSERT_EQ(read_one(p), "ok");
  EXPECT_EQ(p.current_frame_index(), 1u);
  EXPECT_EQ(p.current_frame(), frames[0]);
}

TEST(Playback, FilteringRemovesInvalidPointsInOrder) {
  ScratchDir dir;
  TamsioFrame all_blanked = numbered_frame(0);
  for (auto& pt : all_blanked.points) pt.drop_reason = kDropCodeTestBlanked;
  const TamsioFrame mixed = numbered_frame(1, 30);
  const auto path = LogFileBuilder().frame(all_blanked).frame(mixed).write(dir / "f.bin");

  Playback filtered(true);
  ASSERT_TRUE(filtered.open_file(path));
  ASSERT_EQ(read_one(filtered), "ok");
  EXPECT_TRUE(filtered.current_frame().points.empty());
  ASSERT_EQ(read_one(filtered), "ok");
  std::vector<Point> valid;
  for (const auto& pt : mixed.points) {
    if (pt.is_valid()) valid.push_back(pt);
  }
  ASSERT_EQ(valid.size(), 20u);
  EXPECT_EQ(filtered.current_frame().points, valid);
  EXPECT_EQ(filtered.current_frame().header, mixed.header);

  Playback unfiltered(false);
  ASSERT_TRUE(unfiltered.open_file(path));
  ASSERT_EQ(read_one(unfiltered), "ok");
  EXPECT_EQ(unfiltered.current_frame(), all_blanked);
}

// Each bad record is reported once, and the frame after it reads normally.
TEST(Playback, BadRecordsBetweenGoodOnes) {
  ScratchDir dir;
  const TamsioFrame good = numbered_frame(7);
  const std::vector<uint8_t> garbage(40, 0xAB);
  struct Case {
    const char* name;
    LogFileBuilder file;
    std::string error;
  };
  const Case cases[] = {
      {"point group frame", LogFileBuilder().frame(good).frame(with_type(numbered_frame(8), MessageType::PointGroup)),
       "InvalidFrame(\"Unexpected message type: PointGroup, expected TamsioFrame\")"},
      {"heartbeat frame", LogFileBuilder().frame(good).frame(with_type(numbered_frame(8), MessageType::Heartbeat)),
       "InvalidFrame(\"Unexpected message type: Heartbeat, expected TamsioFrame\")"},
      {"empty frame", LogFileBuilder().frame(good).record(encoded(make_default_frame())),
       "InvalidFrame(\"Unexpected message type: Unknown, expected TamsioFrame\")"},
      {"record says point group", LogFileBuilder().frame(good).record(encoded(numbered_frame(8)), 1),
       "InvalidFrame(\"Frame header message type (1) doesn't match frame content message type (TamsioFrame)\")"},
  };
  for (const auto& c : cases) {
    auto file = c.file;
    const auto path = file.frame(good).write(dir / "bad.tmso");
    Playback p(false);
    ASSERT_TRUE(p.open_file(path)) << c.name;
    EXPECT_EQ(read_all(p, 4), (std::vector<std::string>{"ok", c.error, "ok", "EndOfFile"})) << c.name;
    EXPECT_EQ(p.current_frame_index(), 2u) << c.name;
    EXPECT_EQ(p.current_frame(), good) << c.name;
  }
  // A message type that is none of the known ones is an impossible header:
  // reading gives up on the file there.
  {
    const auto path = LogFileBuilder().frame(good).record(encoded(numbered_frame(8)), 300).frame(good).write(
        dir / "bad.tmso");
    Playback p(false);
    ASSERT_TRUE(p.open_file(path));
    EXPECT_EQ(read_all(p, 3),
              (std::vector<std::string>{"ok",
                                        "DeserializeError(\"frame record 1 at byte " +
                                            std::to_string(36 + 26 + encoded(good).size()) +
                                            ": message type at byte " +
                                            std::to_string(36 + 26 + encoded(good).size() + 24) +
                                            " is 300, none of the known ones (0 to 3)\")",
                                        "EndOfFile"}));
  }

  // A payload that is no message at all: ParseError with the decoder's text.
  const auto path = LogFileBuilder().frame(good).record(garbage).frame(good).write(dir / "garbage.tmso");
  Playback p(false);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_EQ(read_one(p), "ok");
  const auto error = p.next_frame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::ParseError);
  EXPECT_FALSE(error->message().empty());
  EXPECT_EQ(read_all(p, 2), (std::vector<std::string>{"ok", "EndOfFile"}));
}

// After InvalidFrame the current frame is the rejected one (filtered).
TEST(Playback, RejectedFrameStaysCurrent) {
  ScratchDir dir;
  const TamsioFrame group = with_type(numbered_frame(3, 9), MessageType::PointGroup);
  const auto path = LogFileBuilder().frame(group).write(dir / "g.tmso");
  Playback p(true);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_NE(read_one(p), "ok");
  EXPECT_EQ(p.current_frame().header, group.header);
  EXPECT_EQ(p.current_frame().points.size(), 6u);
  EXPECT_EQ(p.current_frame_index(), 0u);
}

TEST(Playback, OpeningFiles) {
  ScratchDir dir;
  const auto good = LogFileBuilder().frame(numbered_frame(0)).write(dir / "good.tmso");
  std::vector<uint8_t> wrong_magic = LogFileBuilder().bytes;
  wrong_magic[3] = 'X';
  write_bytes(dir / "magic.tmso", wrong_magic);
  write_bytes(dir / "short.tmso", std::vector<uint8_t>{'T', 'M', 'S', 'O', 28});
  std::vector<uint8_t> short_header = LogFileBuilder().bytes;
  short_header.resize(20);
  write_bytes(dir / "short_header.tmso", short_header);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "magic.tmso", "Invalid file signature, not a valid Tamsio data log."},
      {dir / "short.tmso", "Unexpected end of file: 5 of 8 bytes read"},
      {dir / "short_header.tmso", "Unexpected end of file: 12 of 28 bytes read"},
      {dir / "missing.tmso", "No such file or directory (os error 2)"},
      {std::string("nul\0byte.tmso", 13), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    Playback p(true);
    auto opened = p.open_file(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message(), c.error) << c.path;
    EXPECT_FALSE(p.is_file_open());

    // A failed open replaces nothing: the open file reads on where it stood.
    ASSERT_TRUE(p.open_file(good));
    EXPECT_FALSE(p.open_file(c.path));
    EXPECT_TRUE(p.is_file_open());
    EXPECT_EQ(read_all(p, 2), (std::vector<std::string>{"ok", "EndOfFile"}));
  }
}

TEST(Playback, OpenLogsWhatItFoundAndIgnoresDeclaredSizes) {
  ScratchDir dir;
  data_log::DataLogPrefix prefix;
  prefix.file_header_size = 99;
  data_log::DataLogHeader header;
  header.created_seconds = 1'741'944'600;
  header.created_nanoseconds = 42;
  header.api_version = 0x00070112;
  header.frame_header_size = 7;
  header.total_frames = 123;
  const auto path = LogFileBuilder(prefix, header).frame(numbered_frame(0)).write(dir / "sizes.tmso");

  Capture capture;
  Playback p(true);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_EQ(capture.messages(kReaderTarget),
            (std::vector<std::string>{"Found valid Tamsio data log file: magic TMSO, file header size 99",
                                      "Log created at: 1741944600.000000042",
                                      "Logged using API version: 0.7.1-dev"}));
  EXPECT_EQ(p.file_header(), header);
  EXPECT_EQ(read_all(p, 2), (std::vector<std::string>{"ok", "EndOfFile"}));
}

// Where a file ends decides the outcome: at a record header is the normal end;
// inside a record header or its payload is a cut tail, which ends reading the
// same way, with one warning.
TEST(Playback, FilesCutShort) {
  ScratchDir dir;
  const TamsioFrame f = numbered_frame(0);
  const auto whole = LogFileBuilder().frame(f).frame(numbered_frame(1)).bytes;
  const size_t second = 36 + 26 + encoded(f).size();

  auto outcomes = [&](size_t length) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const auto path = dir / "cut.tmso";
    write_bytes(path, cut);
    Playback p(false);
    EXPECT_TRUE(p.open_file(path));
    return read_all(p, 3);
  };
  EXPECT_EQ(outcomes(36), (std::vector<std::string>{"EndOfFile", "EndOfFile", "EndOfFile"}));
  EXPECT_EQ(outcomes(46), (std::vector<std::string>{"EndOfFile", "EndOfFile", "EndOfFile"}));
  EXPECT_EQ(outcomes(second + 10), (std::vector<std::string>{"ok", "EndOfFile", "EndOfFile"}));
  EXPECT_EQ(outcomes(second + 26 + 100), (std::vector<std::string>{"ok", "EndOfFile", "EndOfFile"}));
}

// Every cut inside the last record: the first frame, then end of file with
// the cut tail's warning; never a bogus frame (and, under the sanitizers,
// never a bad read).
TEST(Playback, EveryCutOfTheLastRecord) {
  ScratchDir dir;
  const TamsioFrame first = numbered_frame(0);
  const auto whole = LogFileBuilder().frame(first).frame(numbered_frame(1, 40)).bytes;
  const size_t last = 36 + 26 + encoded(first).size();
  const auto path = dir / "cut.tmso";
  Playback p(false);  // one playback, reopened: its payload buffer is allocated once
  for (size_t length = last; length < whole.size(); ++length) {
    write_bytes(path, std::span<const uint8_t>(whole.data(), length));
    ASSERT_TRUE(p.open_file(path));
    ASSERT_EQ(read_one(p), "ok") << length;
    EXPECT_EQ(p.current_frame(), first);
    const auto error = p.next_frame();
    ASSERT_TRUE(error) << length;
    EXPECT_EQ(error->kind(), Kind::EndOfFile) << length << " " << error->debug();
    EXPECT_EQ(p.cut_tail_warning().has_value(), length > last) << length;
    EXPECT_EQ(read_one(p), "EndOfFile") << length;
    EXPECT_EQ(p.current_frame_index(), 1u);
  }
}

// A record header that claims more than the file holds is refused before any
// buffer grows: no 4 GB allocation for a 1 KB file. The record limit is
// checked first: a length no record can have is damage, wherever the file
// ends; a shorter one past the end is a cut tail.
TEST(Playback, ClaimedPayloadBoundedByTheFile) {
  ScratchDir dir;
  const struct {
    uint32_t length;
    std::string error;
    const char* playback;
  } cases[] = {
      {0xFFFFFFFF, "Record length of 4294967295 bytes is above the limit of 67108864 bytes",
       "IOError(\"frame record 0 at byte 36: Record length of 4294967295 bytes is above the limit of 67108864 "
       "bytes\")"},
      {5'000'000, "Unexpected end of file: frame payload of 5000000 bytes, 1000 bytes left in the file", "EndOfFile"},
  };
  for (const auto& c : cases) {
    LogFileBuilder file;
    data_log::FrameLogHeader h;
    h.data_size = c.length;
    h.message_type = 2;
    // Filler that is no message's segment table: a cut tail, not a length past its message.
    file.append(data_log::encode_frame_header(h)).append(std::vector<uint8_t>(1000, 0xAB));
    const auto path = file.write(dir / "huge.tmso");

    auto reader = data_log::DataLogReader::open(path);
    ASSERT_TRUE(reader);
    data_log::FrameLogHeader read;
    ASSERT_EQ(*reader->read_frame_header(read), data_log::DataLogReader::Next::Record);
    data_log::PayloadBuffer buffer;
    auto payload = reader->read_payload(read.data_size, buffer);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message(), c.error);
    EXPECT_EQ(buffer.capacity(), data_log::PayloadBuffer::kInitialSize);
    EXPECT_EQ(*reader->read_frame_header(read), data_log::DataLogReader::Next::EndOfFile);

    Playback p(true);
    ASSERT_TRUE(p.open_file(path));
    EXPECT_EQ(read_all(p, 2), (std::vector<std::string>{c.playback, "EndOfFile"})) << c.length;
  }
}

// A length the file's apparent size allows but no record may have (a sparse
// file) is refused before the buffer grows, and the file is at its end.
TEST(Playback, RecordLengthBoundedByTheRecordLimit) {
  ScratchDir dir;
  LogFileBuilder file;
  data_log::FrameLogHeader h;
  h.data_size = data_log::kMaxRecordLength + 1;
  h.message_type = 2;
  file.append(data_log::encode_frame_header(h));
  const auto path = file.write(dir / "sparse.tmso");
  std::filesystem::resize_file(path, 512ull * 1'048'576);

  auto reader = data_log::DataLogReader::open(path);
  ASSERT_TRUE(reader);
  data_log::FrameLogHeader read;
  ASSERT_EQ(*reader->read_frame_header(read), data_log::DataLogReader::Next::Record);
  data_log::PayloadBuffer buffer;
  auto payload = reader->read_payload(read.data_size, buffer);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message(), "Record length of 67108865 bytes is above the limit of 67108864 bytes");
  EXPECT_EQ(buffer.capacity(), data_log::PayloadBuffer::kInitialSize);
  EXPECT_EQ(*reader->read_frame_header(read), data_log::DataLogReader::Next::EndOfFile);

  Playback p(true);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_EQ(read_all(p, 2), (std::vector<std::string>{
                                "IOError(\"frame record 0 at byte 36: Record length of 67108865 bytes is above "
                                "the limit of 67108864 bytes\")",
                                "EndOfFile"}));
}

// A record is exactly its message: a length that says more (covering the
// records after it, padding, a partial word) is a ParseError naming the
// record and both sizes, never a frame.
TEST(Playback, RecordLengthMustMatchItsMessage) {
  ScratchDir dir;
  const TamsioFrame first = numbered_frame(0);
  const TamsioFrame second = numbered_frame(1);
  const size_t message = encoded(second).size();
  const size_t second_at = 36 + 26 + encoded(first).size();

  // The second record's length covers the rest of the file: one frame, then
  // the damaged record, then the end (the third record went into it).
  LogFileBuilder swallowing;
  swallowing.frame(first).frame(second).frame(numbered_frame(2));
  const auto rest = static_cast<uint32_t>(swallowing.bytes.size() - second_at - 26);
  for (size_t i = 0; i < 4; ++i) swallowing.bytes[second_at + 20 + i] = static_cast<uint8_t>(rest >> (8 * i));

  auto padded = [&](size_t extra) {
    std::vector<uint8_t> payload = encoded(second);
    payload.resize(payload.size() + extra, 0);
    LogFileBuilder file;
    file.frame(first).record(payload).frame(numbered_frame(2));
    return file;
  };
  auto error = [&](size_t record) {
    return fmt::format("ParseError(\"Frame record at byte {}: message of {} bytes in a record of {} bytes\")",
                       second_at, message, record);
  };
  struct Case {
    const char* name;
    LogFileBuilder file;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"length covers the rest", swallowing, {"ok", error(rest), "EndOfFile"}},
      {"one padding word", padded(8), {"ok", error(message + 8), "ok", "EndOfFile"}},
      {"a partial word", padded(3), {"ok", error(message + 3), "ok", "EndOfFile"}},
  };
  for (const auto& c : cases) {
    const auto path = c.file.write(dir / "lengths.tmso");
    Playback p(false);
    ASSERT_TRUE(p.open_file(path)) << c.name;
    EXPECT_EQ(read_all(p, c.outcomes.size()), c.outcomes) << c.name;
    EXPECT_EQ(p.records_read(), c.outcomes.size() - 1) << c.name;
    ASSERT_TRUE(p.reset());
    EXPECT_EQ(p.records_read(), 0u) << c.name;
  }
}

TEST(Playback, PayloadBufferGrowsByDoublingOnce) {
  ScratchDir dir;
  TestFrameSpec spec;
  spec.elevations = 3;
  spec.azimuths = 22'000;  // 66,000 points: a message of about 3 MiB
  const TamsioFrame big = make_test_frame(spec);
  const size_t size = encoded(big).size();
  ASSERT_GT(size, 2u * 1'048'576);
  ASSERT_LT(size, 4u * 1'048'576);
  const auto path = LogFileBuilder().frame(big).frame(big).write(dir / "big.tmso");

  Capture capture;
  Playback p(false);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_EQ(read_all(p, 3), (std::vector<std::string>{"ok", "ok", "EndOfFile"}));
  EXPECT_EQ(p.current_frame(), big);
  std::vector<std::string> growth;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Debug && r.target == kReaderTarget) growth.push_back(r.message);
  }
  EXPECT_EQ(growth, (std::vector<std::string>{"Growing frame buffer from 1048576 to 4194304 bytes"}));
}

// A file cut short while it is being played: the frames already read stay
// good, a record the cut reaches is the end of the file (a cut tail), and
// reading goes on safely (the file is read, never mapped).
TEST(Playback, FileCutWhilePlaying) {
  ScratchDir dir;
  const TamsioFrame big = make_test_frame();
  const TamsioFrame small = numbered_frame(5);
  const size_t second = 36 + 26 + encoded(big).size();
  struct Case {
    const char* name;
    uint64_t cut_at;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"at the second record", second, {"EndOfFile", "EndOfFile"}},
      {"inside its header", second + 10, {"EndOfFile", "EndOfFile"}},
      {"inside its payload", second + 26 + 1000, {"EndOfFile", "EndOfFile"}},
      {"to nothing", 0, {"EndOfFile", "EndOfFile"}},
  };
  for (const auto& c : cases) {
    const auto path = LogFileBuilder().frame(big).frame(big).frame(small).write(dir / "cut.tmso");
    Playback p(false);
    ASSERT_TRUE(p.open_file(path)) << c.name;
    ASSERT_EQ(read_one(p), "ok") << c.name;
    std::filesystem::resize_file(path, c.cut_at);
    EXPECT_EQ(read_all(p, c.outcomes.size()), c.outcomes) << c.name;
    EXPECT_EQ(p.current_frame(), big) << c.name;
    ASSERT_TRUE(p.reset()) << c.name;
    EXPECT_EQ(read_one(p), c.cut_at >= second ? "ok" : "EndOfFile") << c.name;
  }
}

TEST(Playback, OpeningAnotherFileStartsOverOnIt) {
  ScratchDir dir;
  const auto a = LogFileBuilder().frame(numbered_frame(1)).frame(numbered_frame(2)).write(dir / "a.tmso");
  const auto b = LogFileBuilder().frame(numbered_frame(9)).write(dir / "b.tmso");
  Playback p(false);
  ASSERT_TRUE(p.open_file(a));
  ASSERT_EQ(read_one(p), "ok");
  ASSERT_TRUE(p.open_file(b));
  EXPECT_EQ(p.current_frame_index(), 0u);
  EXPECT_EQ(p.current_frame().header.frame_index, 1u);  // kept until the next read
  ASSERT_EQ(read_one(p), "ok");
  EXPECT_EQ(p.current_frame().header.frame_index, 9u);
  EXPECT_EQ(read_one(p), "EndOfFile");
}

TEST(Playback, ErrorDebugForms) {
  EXPECT_EQ(PlaybackError::end_of_file().debug(), "EndOfFile");
  EXPECT_EQ(PlaybackError(Kind::IOError, "No file is open").debug(), "IOError(\"No file is open\")");
  EXPECT_EQ(PlaybackError(Kind::DeserializeError, "x").debug(), "DeserializeError(\"x\")");
  EXPECT_EQ(PlaybackError(Kind::ParseError, "a \"b\"\\\n").debug(), "ParseError(\"a \\\"b\\\"\\\\\\n\")");
}
