/*
 * Implements playback over one data log file or a set of them. `open_file` and `open_files` hand a
 * reader and the list of files to `start`, which forgets all earlier position state. `next_frame`
 * moves from file to file, and `read_record` decodes one record into `spare_` and swaps it into
 * `frame_`. `records_read_` minus `member_first_record_` always gives the record's number within
 * its own file, so error texts match the record index. Random access lists frame positions from
 * the files' record indexes. `read_frame` runs a second `Playback` through the same `read_record`,
 * while `seek` moves the main reader and rewrites its counters.
 */
#include "tamsio_playback_base/playback.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "tamsio_proto/frame_codec.hpp"

namespace tamsio::playback {

namespace {

// Supplies the variant names `debug()` prints; "Unknown" is reached only for a value outside the
// enum.
std::string_view kind_name(PlaybackError::Kind kind) {
  switch (kind) {
    case PlaybackError::Kind::EndOfFile: return "EndOfFile";
    case PlaybackError::Kind::InvalidFrame: return "InvalidFrame";
    case PlaybackError::Kind::IOError: return "IOError";
    case PlaybackError::Kind::DeserializeError: return "DeserializeError";
    case PlaybackError::Kind::ParseError: return "ParseError";
  }
  return "Unknown";
}

// Names the decoded message type in the InvalidFrame text.
std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::Unknown: return "Unknown";
    case MessageType::PointGroup: return "PointGroup";
    case MessageType::TamsioFrame: return "TamsioFrame";
    case MessageType::Heartbeat: return "Heartbeat";
  }
  return "Unknown";
}

// The text quoted, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

PlaybackError io_error(std::string message) {
  return PlaybackError(PlaybackError::Kind::IOError, std::move(message));
}

}  // namespace

std::string PlaybackError::debug() const {
  // EndOfFile carries an empty message, so only the name is printed.
  if (kind_ == Kind::EndOfFile) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), quoted(message_));
}

Playback::Playback(bool filter_points) : filter_points_(filter_points) {}

Result<void> Playback::open_file(const std::string& path) {
  auto reader = data_log::DataLogReader::open(path);
  // A failed open returns before `start`, so the earlier file and its state stay as they were.
  if (!reader) return std::move(reader).error();
  // The single member has no index yet; `record_index` builds it when it is first asked for.
  start(std::move(*reader), {Member{path, nullptr}}, false, std::nullopt);
  return {};
}

Result<void> Playback::open_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return Error("No files given");
  // The bound holds because `FramePosition::member` is a uint32_t.
  if (paths.size() > std::numeric_limits<uint32_t>::max()) return Error("Too many files");
  std::vector<Member> members;
  std::optional<std::string> warning;
  // Every file is indexed before any is opened for reading, so any refusal returns with the
  // current state untouched.
  for (size_t m = 0; m < paths.size(); ++m) {
    const std::string& path = paths[m];
    auto index = data_log::RecordIndex::build(path);
    if (!index) return Error(fmt::format("{}: {}", path, index.error().message()));
    if (const auto damage = index->damage()) return Error(fmt::format("{}: {}", path, damage->message()));
    if (const auto cut = index->cut_tail()) {
      // Only the last file may be cut short; a gap inside the sequence would lose frames in its
      // middle.
      if (m + 1 < paths.size()) {
        return Error(fmt::format("{}: cut short ({}), but it is not the last file of the recording", path, *cut));
      }
      warning = fmt::format("{}: cut short ({}); using the complete frames", path, *cut);
    }
    members.push_back(Member{path, std::make_shared<const data_log::RecordIndex>(std::move(*index))});
  }
  // Only the first file is opened now; the later ones are opened by `open_member` as reading
  // reaches them.
  auto reader = data_log::DataLogReader::open(members.front().path);
  if (!reader) return Error(fmt::format("{}: {}", members.front().path, reader.error().message()));
  // Because the warning is handed to `start`, `met_cut_tail` later sees it already set and does
  // not log it a second time.
  if (warning) TLOG_WARN(kPlaybackLogTarget, "{}", *warning);

  start(std::move(*reader), std::move(members), true, std::move(warning));
  return {};
}

void Playback::start(data_log::DataLogReader reader, std::vector<Member> members, bool is_set,
                     std::optional<std::string> cut_tail_warning) {
  // `frame_`, `spare_`, `record_` and `payload_` are left alone, which is why the current frame
  // survives an open.
  reader_ = std::move(reader);
  members_ = std::move(members);
  is_set_ = is_set;
  member_ = 0;
  cut_tail_warning_ = std::move(cut_tail_warning);
  cut_tail_notice_.reset();
  frames_.reset();
  random_.reset();
  random_member_.reset();
  frame_count_ = 0;
  records_read_ = 0;
  member_first_record_ = 0;
}

// Setting `member_first_record_` makes record numbers restart at 0 in the new file: after 5
// records of file 0, the first record of file 1 is 5 − 5 = 0.
Result<void> Playback::open_member(size_t member) {
  auto reader = data_log::DataLogReader::open(members_[member].path);
  if (!reader) return Error(fmt::format("{}: {}", members_[member].path, reader.error().message()));
  reader_ = std::move(*reader);
  member_ = member;
  member_first_record_ = records_read_;
  return {};
}

PlaybackError Playback::in_member(PlaybackError error) const {
  // Only a set prefixes paths, and EndOfFile stays messageless so callers can compare it to
  // `end_of_file()`.
  if (!is_set_ || error.kind() == PlaybackError::Kind::EndOfFile) return error;
  return PlaybackError(error.kind(), fmt::format("{}: {}", members_[member_].path, error.message()));
}

std::optional<PlaybackError> Playback::next_frame() {
  // A single file's EndOfFile from `read_record` is final.
  if (!is_set_) return read_record();
  for (;;) {
    // The last file of a set ends at its last complete record, whatever follows.
    const auto& index = *members_[member_].index;
    const bool last = member_ + 1 == members_.size();
    // Bytes past the index's end offset, a cut tail, are never read in the last file.
    if (last && reader_->position() >= index.end_offset()) return PlaybackError::end_of_file();
    auto error = read_record();
    if (!error) return std::nullopt;
    // A clean end of a non-last file moves on to the next file; every other error is returned with
    // the file's path in front.
    if (error->kind() != PlaybackError::Kind::EndOfFile || last) return in_member(std::move(*error));
    // `open_member`'s message already names the path.
    if (auto opened = open_member(member_ + 1); !opened) return io_error(opened.error().message());
  }
}

void Playback::met_cut_tail(const std::string& how) {
  // Only the first cut tail is kept, and a set's open-time warning suppresses this one.
  if (cut_tail_warning_) return;
  cut_tail_warning_ = fmt::format("{}: cut short ({}); using the complete frames", members_[member_].path, how);
  // The notice is set only here, so `take_cut_tail_notice` can give it once.
  cut_tail_notice_ = cut_tail_warning_;
  TLOG_WARN(kPlaybackLogTarget, "{}", *cut_tail_warning_);
}

std::optional<std::string> Playback::take_cut_tail_notice() { return std::exchange(cut_tail_notice_, std::nullopt); }

std::optional<PlaybackError> Playback::read_record() {
  if (!reader_) return io_error("No file is open");

  // The record header; the file ending at it is the normal end, inside it a cut tail.
  const uint64_t record_offset = reader_->position();
  // The offset taken just before the header read measures how many header bytes a cut file still
  // has.
  auto next = reader_->read_frame_header(record_);
  if (!next) return io_error(next.error().message());
  if (*next == data_log::DataLogReader::Next::EndOfFile) return PlaybackError::end_of_file();
  if (*next == data_log::DataLogReader::Next::CutHeader) {
    // A cut header is not counted in `records_read_`, so the number given is the number the cut
    // record would have had.
    met_cut_tail(data_log::cut_tail_text(records_read_ - member_first_record_, record_offset,
                                         reader_->position() - record_offset, std::nullopt));
    return PlaybackError::end_of_file();
  }
  // The record's number in its file, as the record index counts it.
  const uint64_t record = records_read_ - member_first_record_;

  // A record that does not follow whole: where the next record starts is
  // unknown, so reading gives up on the file here, at a cut tail as the
  // normal end.
  auto left = reader_->bytes_left();
  if (!left) return io_error(left.error().message());
  // A verdict with a value means the record cannot be read whole; reading then jumps to the end of
  // the file so the next read gives EndOfFile.
  auto verdict = data_log::check_record(reader_->descriptor(), record, record_offset, record_, *left);
  if (!verdict) return io_error(verdict.error().message());
  if (*verdict) {
    if (auto r = reader_->skip_to_end(); !r) return io_error(r.error().message());
    const data_log::RecordVerdict& v = **verdict;
    // A cut payload ends the file like the normal end and is not counted as a record read.
    if (v.end == data_log::RecordEnd::PayloadCut) {
      met_cut_tail(data_log::cut_tail_text(record, record_offset, *left, record_.data_size));
      return PlaybackError::end_of_file();
    }
    // Damaged records are counted, so `records_read() - 1` names the failed record.
    ++records_read_;
    const bool bad_header = v.end == data_log::RecordEnd::BadHeader || v.end == data_log::RecordEnd::Unsupported;
    if (bad_header) return PlaybackError(PlaybackError::Kind::DeserializeError, v.damage->message());
    return io_error(v.damage->message());
  }
  // Counted before the payload is read, so payload and decode failures also advance the count.
  ++records_read_;

  auto payload = reader_->read_payload(record_.data_size, payload_);
  if (!payload) return io_error(payload.error().message());

  // Decoded straight from the payload buffer into the spare frame's storage;
  // the current frame changes only when the record holds a whole frame.
  size_t message_bytes = 0;
  // On every failure below `decoded` goes back into `spare_` to keep its storage, and `frame_` is
  // not touched.
  TamsioFrame decoded = std::move(spare_);
  if (auto r = decode_frame_into(*payload, decoded, message_bytes); !r) {
    spare_ = std::move(decoded);
    return PlaybackError(PlaybackError::Kind::ParseError, r.error().message());
  }
  // A record is exactly its message: bytes left over mean a damaged length
  // (which may have swallowed the records after it).
  if (message_bytes != payload->size()) {
    spare_ = std::move(decoded);
    return PlaybackError(PlaybackError::Kind::ParseError,
                         fmt::format("Frame record at byte {}: message of {} bytes in a record of {} bytes",
                                     record_offset, message_bytes, payload->size()));
  }
  // The record's time is its frame's: a record that says otherwise is damaged.
  if (decoded.header.timestamp_seconds != record_.timestamp_seconds ||
      decoded.header.timestamp_nanoseconds != record_.timestamp_nanoseconds) {
    const auto time_text = [](int64_t s, int32_t ns) { return fmt::format("{}.{:09} s", s, ns); };
    const std::string text = fmt::format(
        "{}: record time {} is not its frame's time {}", data_log::record_place(record, record_offset),
        time_text(record_.timestamp_seconds, record_.timestamp_nanoseconds),
        time_text(decoded.header.timestamp_seconds, decoded.header.timestamp_nanoseconds));
    spare_ = std::move(decoded);
    return PlaybackError(PlaybackError::Kind::ParseError, text);
  }
  // The old current frame becomes the spare whose storage the next decode reuses.
  spare_ = std::exchange(frame_, std::move(decoded));

  // Filtering runs after the swap, so the current frame is the filtered one.
  if (filter_points_) std::erase_if(frame_.points, [](const Point& p) { return !p.is_valid(); });

  // Returned after `frame_` was replaced, which is how the current frame holds the rejected frame;
  // `frame_count_` is not advanced.
  if (frame_.header.message_type != MessageType::TamsioFrame) {
    return PlaybackError(PlaybackError::Kind::InvalidFrame,
                         fmt::format("Unexpected message type: {}, expected TamsioFrame",
                                     message_type_name(frame_.header.message_type)));
  }
  // The record header's type is a raw uint16_t, printed as its number.
  if (record_.message_type != static_cast<uint16_t>(MessageType::TamsioFrame)) {
    return PlaybackError(PlaybackError::Kind::InvalidFrame,
                         fmt::format("Frame header message type ({}) doesn't match frame content message type "
                                     "(TamsioFrame)",
                                     record_.message_type));
  }
  // Only frames passing every check are counted, which is what `seek` and `read_frame` number by.
  ++frame_count_;
  return std::nullopt;
}

Result<void> Playback::reset() {
  if (!reader_) return Error("No file is open");
  // The first file is reopened only when a later one is being read.
  if (member_ != 0) {
    if (auto r = open_member(0); !r) return r;
  }
  // Once the first file is open, rewinding means seeking to its first frame record and zeroing the
  // three counters.
  if (auto r = reader_->seek_to_first_frame(); !r) return r;
  frame_count_ = 0;
  records_read_ = 0;
  member_first_record_ = 0;
  return {};
}

Result<std::shared_ptr<const data_log::RecordIndex>> Playback::record_index() {
  if (!reader_) return Error("No file is open");
  // A reference into `members_`, so an index built here is cached for this file until the next
  // open.
  auto& index = members_[member_].index;
  if (!index) {
    auto built = data_log::RecordIndex::build(*reader_);
    if (!built) return std::move(built).error();
    index = std::make_shared<const data_log::RecordIndex>(std::move(*built));
  }
  return index;
}

Result<void> Playback::build_frame_positions() {
  if (!reader_) return Error("No file is open");
  // Built once per open; `start` clears `frames_`.
  if (frames_) return {};
  // Only a single file is walked here: a set's files were indexed when opened
  // (and refused when damaged). A damaged file has no frame numbering to give:
  // the frames after the damage cannot be found.
  auto index = record_index();
  if (!index) return std::move(index).error();
  // Only the current file is checked here; a set's files were refused at open if damaged.
  if (const auto damage = (*index)->damage()) return Error(damage->message());
  std::vector<FramePosition> frames;
  uint64_t record_in_set = 0;
  // For a single file `members_[0].index` was just set by `record_index`; a set's indexes came
  // from `open_files`.
  for (size_t m = 0; m < members_.size(); ++m) {
    const auto records = members_[m].index->records();
    for (uint64_t r = 0; r < records.size(); ++r, ++record_in_set) {
      // For example, file 0 with records frame, other, frame and file 1 with two frames gives
      // {0,0,0}, {0,2,2}, {1,0,3}, {1,1,4}.
      if (records[r].holds_frame()) frames.push_back({static_cast<uint32_t>(m), r, record_in_set});
    }
  }
  frames_ = std::move(frames);
  return {};
}

Result<uint64_t> Playback::frame_count() {
  if (auto built = build_frame_positions(); !built) return std::move(built).error();
  return frames_->size();
}

std::optional<PlaybackError> Playback::read_frame(uint64_t i, TamsioFrame& out) {
  if (auto built = build_frame_positions(); !built) return io_error(built.error().message());
  if (i >= frames_->size()) return io_error(fmt::format("Frame {} is past the last of {} frames", i, frames_->size()));
  const FramePosition& at = (*frames_)[i];
  const Member& member = members_[at.member];
  // Created once with the same filtering, so random reads filter as sequential ones do.
  if (!random_) random_ = std::make_unique<Playback>(filter_points_);
  if (random_member_ != at.member) {
    // Cleared before opening, so a failed open never leaves a stale member recorded.
    random_member_.reset();
    if (auto opened = random_->open_file(member.path); !opened) {
      const std::string& text = opened.error().message();
      return io_error(is_set_ ? fmt::format("{}: {}", member.path, text) : text);
    }
    random_member_ = at.member;
  }
  const uint64_t offset = member.index->records()[at.record].offset;
  // `random_` opened a single file, so `member_first_record_` is 0 and this makes its record
  // number equal the index's.
  random_->records_read_ = at.record;  // its errors name the record by its number in the file
  if (auto r = random_->reader_->seek_to_record(offset); !r) {
    return io_error(is_set_ ? fmt::format("{}: {}", member.path, r.error().message()) : r.error().message());
  }
  if (auto error = random_->read_record()) {
    // The index holds the record, so the file was cut short after it was walked.
    if (error->kind() == PlaybackError::Kind::EndOfFile) {
      // This Playback's single-file path adds no path, so a set's path is added here.
      error = io_error(fmt::format("Frame {} at byte {}: the file now ends before it", i, offset));
    }
    if (!is_set_) return error;
    return PlaybackError(error->kind(), fmt::format("{}: {}", member.path, error->message()));
  }
  // `random_` keeps its spare storage; its current frame becomes the empty frame.
  out = random_->take_current_frame();
  return std::nullopt;
}

Result<void> Playback::seek(uint64_t i) {
  if (auto built = build_frame_positions(); !built) return built;
  const uint64_t count = frames_->size();
  // `i` equal to the count is allowed and means the end.
  if (i > count) return Error(fmt::format("Frame {} is past the last of {} frames", i, count));
  // The end is after the last complete record of the last file.
  size_t member = members_.size() - 1;
  uint64_t offset = members_.back().index->end_offset();
  uint64_t record_in_set = 0;
  for (const auto& m : members_) record_in_set += m.index->size();
  if (i < count) {
    const FramePosition& at = (*frames_)[i];
    member = at.member;
    offset = members_[member].index->records()[at.record].offset;
    record_in_set = at.record_in_set;
  }
  if (member != member_) {
    if (auto opened = open_member(member); !opened) return opened;
  }
  if (auto r = reader_->seek_to_record(offset); !r) return r;
  frame_count_ = i;
  records_read_ = record_in_set;
  // With the example above, frame 3 gives 3 − 0 = 3 records before file 1; the end gives 5 − 2 =
  // 3.
  member_first_record_ = record_in_set - (i < count ? (*frames_)[i].record : members_[member].index->size());
  return {};
}

Result<__int128> Playback::frame_timestamp(uint64_t i) {
  if (auto built = build_frame_positions(); !built) return std::move(built).error();
  if (i >= frames_->size()) return Error(fmt::format("Frame {} is past the last of {} frames", i, frames_->size()));
  const FramePosition& at = (*frames_)[i];
  // Read from the index without touching the file.
  return members_[at.member].index->records()[at.record].signed_timestamp_ns();
}

Result<std::vector<uint64_t>> Playback::frames_between(__int128 t0, __int128 t1) {
  if (auto built = build_frame_positions(); !built) return std::move(built).error();
  std::vector<uint64_t> out;
  // Every frame is scanned with t1 exclusive, so t0 equal to t1 gives an empty list.
  for (uint64_t i = 0; i < frames_->size(); ++i) {
    const FramePosition& at = (*frames_)[i];
    const __int128 t = members_[at.member].index->records()[at.record].signed_timestamp_ns();
    if (t0 <= t && t < t1) out.push_back(i);
  }
  return out;
}

std::vector<std::string> Playback::paths() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.push_back(m.path);
  return out;
}

std::optional<data_log::DataLogHeader> Playback::file_header() const {
  // Without an open reader there is no header to give.
  if (!reader_) return std::nullopt;
  return reader_->file_header();
}

}  // namespace tamsio::playback
