// One table of damaged data log files, each made from a good file of six
// frames, against the core's faces: the record index, sequential reading,
// frame_count and open_files of the engine, and the same through the C
// interface. A cut tail gives the complete frames and one warning; damage is
// refused by the index's faces and fails reading at the damaged record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/recording_files.hpp"
#include "tamsio_api.h"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_playback_base/record_index.hpp"

using namespace tamsio;
using namespace tamsio::test;
using data_log::FileEnd;
using playback::Playback;
using Kind = playback::PlaybackError::Kind;

namespace {

using Bytes = std::vector<uint8_t>;

// The good file and where its records start.
struct Good {
  Bytes bytes;
  // Byte offset of each record's header, indexed by record number; the damage cases write at fixed
  // distances from these offsets, such as 20 for the record length, 24 for the message type and 8
  // for the nanoseconds.
  std::vector<size_t> at;
  std::vector<uint32_t> size;
};

// Each offset is taken before that record is appended, so at[i] is where record i's 26-byte header
// starts; record 0 starts at 36, just past the 8-byte prefix and the 28-byte file header.
Good good_file() {
  LogFileBuilder file;
  Good good;
  for (uint32_t i = 0; i < 6; ++i) {
    good.at.push_back(file.bytes.size());
    good.size.push_back(static_cast<uint32_t>(encoded(numbered_frame(i)).size()));
    file.frame(numbered_frame(i));
  }
  good.bytes = file.bytes;
  return good;
}

// Overwrites n bytes at offset at in host byte order; the caller must keep at + n inside the
// buffer, since memcpy does no bounds check.
void put(Bytes& b, size_t at, const void* value, size_t n) { std::memcpy(b.data() + at, value, n); }
template <class T>
void put(Bytes& b, size_t at, T value) {
  // The type picks the width of the field written, so put<uint16_t> overwrites the 2-byte message
  // type and put<uint32_t> the 4-byte record length.
  put(b, at, &value, sizeof value);
}

// Good reads on past a record that is not a frame; Cut is a file ending inside a record; Damage is
// a file the record index flags as damaged; ReadDamage passes the index but fails sequential
// reading at a record.
enum class Outcome { Good, Cut, Damage, ReadDamage };

struct Case {
  const char* name;
  std::function<void(Bytes&, const Good&)> make;
  Outcome outcome;
  size_t frames;  // frames sequential reading gives before its end or failure
  // The FileEnd the record index reports, which tamsio_playback_file_end must return as well.
  FileEnd end;
  // An empty text matches any message, because find of an empty string returns 0.
  std::string text;  // held by the failure's text
};

std::vector<Case> cases(const Good& g) {
  // Decimal start offset of record r, the way the failure texts give it.
  const auto at = [&](size_t r) { return std::to_string(g.at[r]); };
  return {
      {"payload cut", [](Bytes& b, const Good&) { b.resize(b.size() - 7); }, Outcome::Cut, 5, FileEnd::PayloadCut, ""},
      {"record header cut", [](Bytes& b, const Good& g) { b.resize(g.at[5] + 10); }, Outcome::Cut, 5,
       FileEnd::RecordHeaderCut, ""},
      {"40 zero bytes after the last record", [](Bytes& b, const Good&) { b.resize(b.size() + 40); },
       Outcome::Damage, 6, FileEnd::BadRecordHeader,
       "frame record 6 at byte " + std::to_string(g.bytes.size()) + ": record length at byte " +
           std::to_string(g.bytes.size() + 20) + " is 0 bytes"},
      {"length past its message",
       [](Bytes& b, const Good& g) { put<uint32_t>(b, g.at[2] + 20, static_cast<uint32_t>(b.size() - g.at[2])); },
       Outcome::Damage, 2, FileEnd::LengthPastMessage, "frame record 2 at byte " + at(2) + ": its length says"},
      {"length 0xFFFFFFFF", [](Bytes& b, const Good& g) { put<uint32_t>(b, g.at[2] + 20, 0xFFFFFFFF); },
       Outcome::Damage, 2, FileEnd::RecordTooLong,
       "frame record 2 at byte " + at(2) + ": Record length of 4294967295 bytes is above the limit"},
      {"bad payload", [](Bytes& b, const Good& g) { std::memset(b.data() + g.at[2] + 26, 0xFF, 8); },
       Outcome::ReadDamage, 2, FileEnd::Complete, ""},
      {"16 bytes of 0xFF over record 5's header", [](Bytes& b, const Good& g) { std::memset(b.data() + g.at[5], 0xFF, 16); },
       Outcome::Damage, 5, FileEnd::BadRecordHeader,
       "frame record 5 at byte " + at(5) + ": timestamp nanoseconds at byte " + std::to_string(g.at[5] + 8) + " are -1"},
      {"creation time before 1970", [](Bytes& b, const Good&) { put<int64_t>(b, 8, -8'200'000'000'000'000'000); },
       Outcome::Damage, 0, FileEnd::BadFileHeader, "file header: creation time at byte 8 is -8200000000000000000 s"},
      {"a version of the wrong kind", [](Bytes& b, const Good&) { put<uint32_t>(b, 20, 0x48070719); },
       Outcome::Damage, 0, FileEnd::BadFileHeader, "interface version at byte 20 is 0x48070719, of kind undefined"},
      {"a newer API", [](Bytes& b, const Good&) { put<uint32_t>(b, 20, 0x00080012); }, Outcome::Damage, 0,
       FileEnd::Unsupported, "unsupported: file header: written by API 0.8.0-dev"},
      {"a newer message version", [](Bytes& b, const Good& g) { put<uint32_t>(b, g.at[4] + 12, 0x00030051); },
       Outcome::Damage, 4, FileEnd::Unsupported, "unsupported: frame record 4 at byte " + at(4)},
      {"a message type outside the known ones", [](Bytes& b, const Good& g) { put<uint16_t>(b, g.at[3] + 24, 9); },
       Outcome::Damage, 3, FileEnd::BadRecordHeader, "message type at byte " + std::to_string(g.at[3] + 24) + " is 9"},
      {"a record time that is not its frame's", [](Bytes& b, const Good& g) { put<int32_t>(b, g.at[3] + 8, 999); },
       Outcome::ReadDamage, 3, FileEnd::Complete, "frame record 3 at byte " + at(3) + ": record time "},
      {"a record that is not a frame", [](Bytes& b, const Good& g) { put<uint16_t>(b, g.at[3] + 24, 1); },
       Outcome::Good, 5, FileEnd::Complete, ""},
  };
}

}  // namespace

// Each case damages a fresh copy of the good file, then checks that the index, Playback's
// open_files, open_file, frame_count and next_frame, and the matching C calls all agree on the
// outcome.
TEST(DamagedFiles, EveryFaceOfTheCoreGivesTheSameAnswer) {
  ScratchDir dir;
  const Good good = good_file();
  for (const Case& c : cases(good)) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good.bytes;
    c.make(bytes, good);
    // Every case reuses this one path; write_bytes removes the old file before writing the new
    // bytes.
    const auto path = dir / "damaged.tmso";
    write_bytes(path, bytes);
    // damage means the index itself flags the file; fails also covers damage found only when the
    // record is read.
    const bool damage = c.outcome == Outcome::Damage;
    const bool fails = damage || c.outcome == Outcome::ReadDamage;

    auto index = data_log::RecordIndex::build(path);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->end(), c.end);
    EXPECT_EQ(index->damaged(), damage);
    EXPECT_EQ(index->cut_tail().has_value(), c.outcome == Outcome::Cut);
    if (damage) {
      EXPECT_NE(index->damage()->message().find(c.text), std::string::npos) << index->damage()->message();
    }

    Playback set(false);
    // A set of files is refused for any damage, while a single open is refused only where
    // refuses_open says so, and otherwise reads up to the damaged record.
    EXPECT_EQ(set.open_files({path}).has_value(), !damage);
    Playback p(false);
    auto opened = p.open_file(path);
    EXPECT_EQ(opened.has_value(), !index->refuses_open());
    TamsioPlayback* cp = tamsio_playback_create(false);
    const char* paths[] = {path.c_str()};
    EXPECT_EQ(tamsio_playback_open_files(cp, paths, 1), !damage);
    EXPECT_EQ(tamsio_playback_open_file(cp, path.c_str()), opened.has_value());
    // A refused open must name the damage; the C handle is freed here because continue skips the
    // free at the end of the loop.
    if (!opened) {
      EXPECT_NE(opened.error().message().find(c.text), std::string::npos) << opened.error().message();
      tamsio_playback_free(cp);
      continue;
    }
    // With a complete end, the count is every indexed record less the one non-frame record of the
    // Good case, so a ReadDamage file still counts all 6; otherwise it is the frames before the
    // end, e.g. 5 for a cut tail.
    const int64_t records = c.end == FileEnd::Complete ? static_cast<int64_t>(index->size()) - (c.outcome == Outcome::Good)
                                                       : static_cast<int64_t>(c.frames);
    auto count = p.frame_count();
    EXPECT_EQ(count.has_value(), !damage);
    if (count) {
      EXPECT_EQ(static_cast<int64_t>(*count), records);
    }
    EXPECT_EQ(tamsio_playback_frame_count(cp), damage ? -1 : records);
    EXPECT_EQ(tamsio_playback_file_end(cp, nullptr), static_cast<int32_t>(c.end));

    // Sequential reading: the frames, then the end (a cut tail warned of) or the failure.
    size_t read = 0;
    std::optional<playback::PlaybackError> error;
    // At most 20 reads, more than the six records; an InvalidFrame, as from the record that is not
    // a frame, is read past, and any other error ends the loop.
    for (int k = 0; k < 20; ++k) {
      error = p.next_frame();
      if (!error) {
        ++read;
        continue;
      }
      if (error->kind() != Kind::InvalidFrame) break;
    }
    EXPECT_EQ(read, c.frames);
    ASSERT_TRUE(error);
    // Only a file that does not fail must end with EndOfFile; a failing one must give the case's
    // text in its message.
    EXPECT_EQ(error->kind() == Kind::EndOfFile, !fails) << error->debug();
    if (fails) {
      EXPECT_NE(error->message().find(c.text), std::string::npos) << error->message();
    }
    EXPECT_EQ(p.cut_tail_warning().has_value(), c.outcome == Outcome::Cut);
    if (damage) {
      // After damage, reading does not go on past the damaged record: the next read is already the
      // end of the file.
      EXPECT_EQ(p.next_frame(), playback::PlaybackError::end_of_file());  // what follows is not read
    }

    std::vector<int32_t> codes;
    // The C loop stops at code 0 or, for a failing file, at its first -1; in the Good case the -1
    // of the non-frame record is read past, which is why the expected count of -1 adds one there.
    for (int k = 0; k < 20; ++k) {
      codes.push_back(tamsio_playback_next_frame(cp));
      if (codes.back() == 0 || (codes.back() == -1 && fails)) break;
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), static_cast<long>(c.frames));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), -1), (fails ? 1 : 0) + (c.outcome == Outcome::Good && read == 5));
    tamsio_playback_free(cp);
  }
}
