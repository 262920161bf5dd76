// The record index against the files it describes: every field of every
// record as the headers carry it, across read windows and large payloads;
// every cut of a file described as playback meets it, with playback's texts;
// and the index a playback keeps for its open file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_files.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_playback_base/record_index.hpp"

using namespace tamsio;
using namespace tamsio::test;
using data_log::FileEnd;
using data_log::RecordEntry;
using data_log::RecordIndex;
using playback::Playback;
using Kind = playback::PlaybackError::Kind;

namespace {

// Appends a record of `size` filler bytes with these header fields, and gives
// the entry the index must hold for it.
RecordEntry add_record(LogFileBuilder& file, uint32_t size, uint32_t frame_index, int64_t seconds,
                       int32_t nanoseconds, uint32_t message_version, uint16_t message_type) {
  RecordEntry entry{.offset = file.bytes.size(),
                    .timestamp_seconds = seconds,
                    .timestamp_nanoseconds = nanoseconds,
                    .data_size = size,
                    .frame_index_log = frame_index,
                    .message_version = message_version,
                    .message_type = message_type};
  data_log::FrameLogHeader h;
  h.timestamp_seconds = seconds;
  h.timestamp_nanoseconds = nanoseconds;
  h.message_version = message_version;
  h.frame_index_log = frame_index;
  h.data_size = size;
  h.message_type = message_type;
  file.append(data_log::encode_frame_header(h)).append(std::vector<uint8_t>(size, static_cast<uint8_t>(size)));
  return entry;
}

std::vector<RecordEntry> entries(const RecordIndex& index) {
  return std::vector<RecordEntry>(index.records().begin(), index.records().end());
}

}  // namespace

// Payloads from empty to far beyond the read window, in an order that puts
// record headers across window boundaries and right at their edges.
TEST(RecordIndex, RecordsAsTheirHeadersCarryThem) {
  ScratchDir dir;
  data_log::DataLogHeader header;
  header.created_seconds = 1'741'944'600;
  header.created_nanoseconds = 42;
  header.api_version = 0x00070112;
  LogFileBuilder file({}, header);
  std::vector<RecordEntry> expected;
  // The shortest length a header may say is 8 (a message's segment table).
  const uint32_t sizes[] = {8, 9, 8192 - 26 - 36, 8192, 11, 100'000, 8166, 8167, 25, 26, 27, 8};
  uint32_t n = 0;
  for (int round = 0; round < 40; ++round) {
    for (const uint32_t size : sizes) {
      expected.push_back(add_record(file, size, 1000 + n, 1'700'000'000 + n, static_cast<int32_t>(n * 7),
                                    0x00020251 - ((n % 3) << 8), static_cast<uint16_t>(n % 4)));
      ++n;
    }
  }
  const auto path = file.write(dir / "mixed.tmso");

  auto index = RecordIndex::build(path);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(entries(*index), expected);
  EXPECT_EQ(index->end(), FileEnd::Complete);
  EXPECT_EQ(index->end_offset(), file.bytes.size());
  EXPECT_EQ(index->file_size(), file.bytes.size());
  EXPECT_EQ(index->file_header(), header);
  EXPECT_FALSE(index->cut_record());
  EXPECT_FALSE(index->damage());
  EXPECT_EQ(index->records()[3].timestamp_ns(), 1'700'000'003'000'000'021ull);
}

// Every length of a two-frame file: the index holds the records playback
// reads whole, and ends where and as playback does: each cut is a cut tail,
// which reading ends with the index's warning.
TEST(RecordIndex, EveryCutDescribedAsPlaybackMeetsIt) {
  ScratchDir dir;
  const auto whole = LogFileBuilder().frame(numbered_frame(0, 2)).frame(numbered_frame(1, 3)).bytes;
  const auto path = dir / "cut.tmso";
  Playback p(false);  // one playback, reopened: its payload buffer is allocated once
  for (size_t length = 0; length <= whole.size(); ++length) {
    write_bytes(path, std::span<const uint8_t>(whole.data(), length));
    auto index = RecordIndex::build(path);
    ASSERT_TRUE(index) << length;
    EXPECT_EQ(index->file_size(), length);

    auto opened = p.open_file(path);
    if (!opened) {
      EXPECT_TRUE(index->end() == FileEnd::NoSignature || index->end() == FileEnd::FileHeaderCut) << length;
      ASSERT_TRUE(index->damage()) << length;
      EXPECT_EQ(index->damage()->message(), opened.error().message()) << length;
      EXPECT_EQ(index->size(), 0u);
      continue;
    }
    size_t read = 0;
    std::optional<playback::PlaybackError> error;
    while (!(error = p.next_frame())) ++read;
    EXPECT_EQ(index->size(), read) << length;
    // A cut tail ends reading with the index's words, never with an error.
    ASSERT_EQ(error->kind(), Kind::EndOfFile) << length << " " << error->message();
    EXPECT_FALSE(index->damage()) << length;
    const uint64_t left = length - index->end_offset();
    EXPECT_EQ(index->end(), left == 0    ? FileEnd::Complete
                            : left < 26 ? FileEnd::RecordHeaderCut
                                        : FileEnd::PayloadCut)
        << length;
    const auto tail = index->cut_tail();
    ASSERT_EQ(p.cut_tail_warning().has_value(), tail.has_value()) << length;
    if (tail) {
      EXPECT_EQ(*p.cut_tail_warning(), path + ": cut short (" + *tail + "); using the complete frames");
    }
    if (index->end() == FileEnd::PayloadCut) {
      EXPECT_EQ(index->cut_record()->frame_index_log, 0u);
    }
    // Complete records end where the next (cut) one starts.
    const uint64_t after = index->size() == 0 ? data_log::kFirstFrameOffset
                                              : index->records().back().offset + 26 + index->records().back().data_size;
    EXPECT_EQ(index->end_offset(), after) << length;
  }
}

// Files that are not data logs or cannot be read: the texts of opening them
// for playback. A payload length beyond the file is a cut, not an allocation.
TEST(RecordIndex, FilesPlaybackCannotOpen) {
  ScratchDir dir;
  std::vector<uint8_t> wrong_magic = LogFileBuilder().frame(numbered_frame(0)).bytes;
  wrong_magic[0] = 'X';
  write_bytes(dir / "magic.tmso", wrong_magic);
  std::filesystem::create_directory(dir / "folder.tmso");

  struct Case {
    std::string path;
    std::string error;  // the index's damage, or its error when it is not built
    bool built;
  };
  const Case cases[] = {
      {dir / "magic.tmso", "Invalid file signature, not a valid Tamsio data log.", true},
      {dir / "missing.tmso", "No such file or directory (os error 2)", false},
      {dir / "folder.tmso", "Is a directory (os error 21)", false},
      {std::string("nul\0byte.tmso", 13), "file name contained an unexpected NUL byte", false},
  };
  for (const auto& c : cases) {
    auto index = RecordIndex::build(c.path);
    ASSERT_EQ(index.has_value(), c.built) << c.path;
    EXPECT_EQ(c.built ? index->damage()->message() : index.error().message(), c.error) << c.path;
    Playback p(false);
    if (auto opened = p.open_file(c.path)) {
      EXPECT_EQ(p.next_frame()->message(), c.error) << c.path;  // a folder opens, then cannot be read
    } else {
      EXPECT_EQ(opened.error().message(), c.error) << c.path;
    }
  }

  LogFileBuilder huge;
  data_log::FrameLogHeader h;
  h.data_size = 0xFFFFFFFF;
  huge.append(data_log::encode_frame_header(h)).append(std::vector<uint8_t>(1000, 0));
  auto index = RecordIndex::build(huge.write(dir / "huge.tmso"));
  ASSERT_TRUE(index);
  // The record limit is checked before the end of the file: no record has such a length.
  EXPECT_EQ(index->end(), FileEnd::RecordTooLong);
  EXPECT_EQ(index->damage()->message(),
            "frame record 0 at byte 36: Record length of 4294967295 bytes is above the limit of 67108864 bytes");
}

// A length above the record limit that the file's size allows (a sparse file,
// or a damaged length in a large one): playback gives up there, so the walk
// ends there too, and the frames after it are neither counted nor read.
TEST(RecordIndex, EndsAtARecordLengthPlaybackRefuses) {
  ScratchDir dir;
  LogFileBuilder file;
  file.frame(numbered_frame(0));
  const uint64_t long_record = file.bytes.size();
  data_log::FrameLogHeader h;
  h.data_size = data_log::kMaxRecordLength + 1;
  h.message_type = 2;
  file.append(data_log::encode_frame_header(h));
  const auto path = file.write(dir / "long.tmso");
  {
    // A whole frame record where the long record's payload ends; the hole reads as zeros.
    LogFileBuilder after;
    after.frame(numbered_frame(1));
    const auto tail = std::span(after.bytes).subspan(data_log::kFirstFrameOffset);
    std::filesystem::resize_file(path, long_record + 26 + h.data_size);
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::ate);
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  }

  auto index = RecordIndex::build(path);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(index->end(), FileEnd::RecordTooLong);
  EXPECT_EQ(index->end_offset(), long_record);
  EXPECT_FALSE(index->cut_tail());
  ASSERT_TRUE(index->damage());
  EXPECT_EQ(index->damage()->message(), "frame record 1 at byte " + std::to_string(long_record) +
                                            ": Record length of 67108865 bytes is above the limit of 67108864 bytes");

  Playback p(false);
  ASSERT_TRUE(p.open_file(path));
  EXPECT_EQ(p.frame_count().error().message(), index->damage()->message());  // no numbering past damage
  ASSERT_FALSE(p.next_frame());
  EXPECT_EQ(p.next_frame()->message(), index->damage()->message());  // sequential reading stops there too
  EXPECT_EQ(p.next_frame(), playback::PlaybackError::end_of_file());

  // In a set, wherever it lies, the file is damaged, not cut short.
  const auto good = LogFileBuilder().frame(numbered_frame(5)).write(dir / "good.tmso");
  for (const auto& paths : {std::vector<std::string>{path, good}, std::vector<std::string>{good, path}}) {
    auto opened = p.open_files(paths);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), path + ": " + index->damage()->message());
  }
}

// A playback's index: walked once per opened file, without moving playback;
// each offset leads to the record playback reads; holders keep theirs.
TEST(RecordIndex, KeptByPlaybackForItsOpenFile) {
  ScratchDir dir;
  Playback p(false);
  auto none = p.record_index();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No file is open");

  std::vector<TamsioFrame> frames;
  LogFileBuilder three;
  for (uint32_t i = 0; i < 3; ++i) three.frame(frames.emplace_back(numbered_frame(i)));
  const auto first = three.write(dir / "three.tmso");
  const auto second = LogFileBuilder().frame(numbered_frame(9)).write(dir / "one.tmso");

  ASSERT_TRUE(p.open_file(first));
  ASSERT_FALSE(p.next_frame());
  auto index = p.record_index();
  ASSERT_TRUE(index);
  ASSERT_EQ((*index)->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = (*index)->records()[i];
    const auto payload = std::span(three.bytes).subspan(r.offset + 26, r.data_size);
    EXPECT_EQ(decode_frame(payload).value(), frames[i]) << i;
    EXPECT_EQ(r.timestamp_seconds, frames[i].header.timestamp_seconds);
  }
  ASSERT_FALSE(p.next_frame());  // reads on from where it stood
  EXPECT_EQ(p.current_frame(), frames[1]);
  EXPECT_EQ(p.record_index()->get(), index->get());
  ASSERT_TRUE(p.reset());
  EXPECT_EQ(p.record_index()->get(), index->get());

  ASSERT_TRUE(p.open_file(second));
  auto other = p.record_index();
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->size(), 1u);
  EXPECT_EQ((*other)->records()[0].frame_index_log, 0u);
  EXPECT_EQ((*index)->size(), 3u);
}
