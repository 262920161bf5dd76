// Writing a NimbarConfig as JSON, through its field lists, and to a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <fmt/format.h>

#include "common/float_text.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/read_file.hpp"
#include "nimbar_client/config_json_writer.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace tamsio::nimbar {
namespace config_fields {

struct JsonOut::Impl {
  // The writer keeps a reference to `buffer`, which works only because `buffer` is declared before
  // `writer` below; members are built in declaration order, so swapping those two declarations
  // would hand the writer an unbuilt buffer.
  explicit Impl(bool allow) : writer(buffer), allow_non_finite(allow) {
    writer.SetIndent(' ', 2);
    // Keeps arrays such as the eight flags or a byte list on one line while objects still get
    // two-space indented lines.
    writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
  }

  void key(std::string_view k) { writer.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }

  // Finite floats bypass rapidjson's double formatting and go in as raw float_record text. A
  // non-finite value is still written as a bare token so the document stays complete, but unless
  // allowed, only the first one found sets `error`. For example, infinity at key `gain` inside the
  // object opened by begin("dsp") is named `dsp.gain`.
  void number(std::string_view k, float v) {
    if (std::isfinite(v)) {
      const std::string text = float_record(v);
      writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
      return;
    }
    if (!error && !allow_non_finite) {
      std::string where;
      // Each open object's key is followed by a dot, so a key at the root level gets no prefix at
      // all.
      for (const auto& p : path) where += p + ".";
      error = fmt::format("`{}{}` is {}, which JSON cannot hold", where, k, float_plain(v));
    }
    const std::string_view text = std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
    writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  }

  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer;
  bool allow_non_finite;
  std::vector<std::string> path;
  std::optional<std::string> error;
};

JsonOut::JsonOut(bool allow_non_finite) : impl_(std::make_unique<Impl>(allow_non_finite)) {}
JsonOut::~JsonOut() = default;

const std::optional<std::string>& JsonOut::error() const { return impl_->error; }

// Returns a copy of the buffer, so further writes do not change a string already returned.
std::string JsonOut::text() const {
  return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize()) + "\n";
}

void JsonOut::begin_root() { impl_->writer.StartObject(); }

// Keys are pushed only here, not by begin_root, so the root's end finds `path` empty, and the
// guard in end() keeps that pop from running on an empty stack.
void JsonOut::begin(std::string_view key) {
  impl_->key(key);
  impl_->writer.StartObject();
  impl_->path.push_back(std::string(key));
}

void JsonOut::end() {
  impl_->writer.EndObject();
  if (!impl_->path.empty()) impl_->path.pop_back();
}

void JsonOut::value(std::string_view key, const std::string& v) {
  impl_->key(key);
  impl_->writer.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

void JsonOut::value(std::string_view key, bool v) {
  impl_->key(key);
  impl_->writer.Bool(v);
}

void JsonOut::value(std::string_view key, uint64_t v) {
  impl_->key(key);
  impl_->writer.Uint64(v);
}

// Both narrow widths are widened to uint64_t, so every unsigned number goes through the one Uint64
// writer.
void JsonOut::value(std::string_view key, uint8_t v) { value(key, uint64_t{v}); }
void JsonOut::value(std::string_view key, uint16_t v) { value(key, uint64_t{v}); }

void JsonOut::value(std::string_view key, float v) {
  impl_->key(key);
  impl_->number(key, v);
}

void JsonOut::value(std::string_view key, const std::array<bool, 8>& v) {
  impl_->key(key);
  impl_->writer.StartArray();
  for (const bool item : v) impl_->writer.Bool(item);
  impl_->writer.EndArray();
}

void JsonOut::value(std::string_view key, const std::vector<uint8_t>& v) {
  impl_->key(key);
  impl_->writer.StartArray();
  // Each byte is written as a JSON number from 0 to 255, not as a string.
  for (const uint8_t item : v) impl_->writer.Uint64(item);
  impl_->writer.EndArray();
}

void JsonOut::null(std::string_view key) {
  impl_->key(key);
  impl_->writer.Null();
}

}  // namespace config_fields

Result<std::string> NimbarConfig::to_json_text(bool allow_non_finite) const {
  return config_fields::record_json_text(*this, allow_non_finite);
}

// The JSON text is built before the file is opened, so a non-finite float fails without truncating
// the existing file.
Result<void> NimbarConfig::to_json(const std::string& path) const {
  auto result = [&]() -> Result<void> {
    const std::string context = fmt::format("Failed to write config file: {}", path);
    auto text = to_json_text();
    if (!text) return Error::wrap(context, std::move(text).error());
    // c_str() would end the name at an embedded NUL and open some other file, so such names are
    // refused.
    if (path.find('\0') != std::string::npos) {
      return Error::wrap(context, Error("file name contained an unexpected NUL byte"));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::wrap(context, Error(os_error_text(errno)));
    // write may store only part of the text; the loop advances past what was written and retries
    // after EINTR.
    std::string_view rest = *text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // errno is saved first because close can overwrite it.
        const int err = errno;
        ::close(fd);
        return Error::wrap(context, Error(os_error_text(err)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A failing close is reported too, since a write error can surface only there.
    if (::close(fd) != 0) return Error::wrap(context, Error(os_error_text(errno)));
    return {};
  }();
  // Each failure is logged with its whole chain and also returned to the caller.
  if (!result) TLOG_ERROR(kNimbarConfigLogTarget, "{}", result.error().chain());
  return result;
}

}  // namespace tamsio::nimbar
