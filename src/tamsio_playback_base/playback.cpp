#include "tamsio_playback_base/playback.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsio_proto/frame_codec.hpp"

namespace tamsio::playback {

namespace {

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
  if (kind_ == Kind::EndOfFile) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), quoted(message_));
}

Playback::Playback(bool filter_points) : filter_points_(filter_points) {}

Result<void> Playback::open_file(const std::string& path) {
  auto reader = data_log::DataLogReader::open(path);
  if (!reader) return std::move(reader).error();
  reader_ = std::move(*reader);
  index_.reset();
  frame_count_ = 0;
  records_read_ = 0;
  return {};
}

std::optional<PlaybackError> Playback::next_frame() {
  if (!reader_) return io_error("No file is open");

  // The record header; the file ending at or inside it is the normal end.
  const uint64_t record_offset = reader_->position();
  auto next = reader_->read_frame_header(record_);
  if (!next) return io_error(next.error().message());
  if (*next == data_log::DataLogReader::Next::EndOfFile) return PlaybackError::end_of_file();
  ++records_read_;

  auto payload = reader_->read_payload(record_.data_size, payload_);
  if (!payload) return io_error(payload.error().message());

  // Decoded straight from the payload buffer into the spare frame's storage;
  // the current frame changes only when the record holds a whole frame.
  size_t message_bytes = 0;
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
  spare_ = std::exchange(frame_, std::move(decoded));

  if (filter_points_) std::erase_if(frame_.points, [](const Point& p) { return !p.is_valid(); });

  if (frame_.header.message_type != MessageType::TamsioFrame) {
    return PlaybackError(PlaybackError::Kind::InvalidFrame,
                         fmt::format("Unexpected message type: {}, expected TamsioFrame",
                                     message_type_name(frame_.header.message_type)));
  }
  if (record_.message_type != static_cast<uint16_t>(MessageType::TamsioFrame)) {
    return PlaybackError(PlaybackError::Kind::InvalidFrame,
                         fmt::format("Frame header message type ({}) doesn't match frame content message type "
                                     "(TamsioFrame)",
                                     record_.message_type));
  }
  ++frame_count_;
  return std::nullopt;
}

Result<void> Playback::reset() {
  if (!reader_) return Error("No file is open");
  if (auto r = reader_->seek_to_first_frame(); !r) return r;
  frame_count_ = 0;
  records_read_ = 0;
  return {};
}

Result<std::shared_ptr<const data_log::RecordIndex>> Playback::record_index() {
  if (!reader_) return Error("No file is open");
  if (!index_) {
    auto built = data_log::RecordIndex::build(*reader_);
    if (!built) return std::move(built).error();
    index_ = std::make_shared<const data_log::RecordIndex>(std::move(*built));
  }
  return index_;
}

std::optional<data_log::DataLogHeader> Playback::file_header() const {
  if (!reader_) return std::nullopt;
  return reader_->file_header();
}

}  // namespace tamsio::playback
