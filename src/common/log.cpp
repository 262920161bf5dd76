/*
 * Implements the process-wide logger. A filter is installed once and kept for the process, and a
 * cached maximum level lets enabled() reject most calls with one load. The writer stamps each
 * record with UTC time and level and sends it to standard error under a lock. A Capture redirects
 * every record into a vector and raises the cached level to trace while it lives; init and Capture
 * share the capture mutex so that neither overwrites the other's level.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tamsio::log {

namespace detail {
// Highest level any target may log at; it stays Off (0) until init or a Capture sets it, so
// enabled() rejects everything before installation.
std::atomic<int> g_max_level{0};
}  // namespace detail

namespace {

// Set once by init and read without a lock; null means no logger is installed.
std::atomic<const Filter*> g_filter{nullptr};
bool g_colour = false;
std::mutex g_write_mutex;

std::mutex g_capture_mutex;
// Read without the mutex on the hot path; the records pointer itself is only touched under
// g_capture_mutex.
std::atomic<bool> g_capture_active{false};
std::vector<Record>* g_capture_records = nullptr;
// The cached maximum level to restore when the capture ends; init stores here instead of the live
// value while a capture is active.
int g_level_before_capture = 0;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `module` matches `target` when it is the target itself or a leading run of
// its `::`-separated segments.
bool module_matches(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) return false;
  // A segment boundary must follow the prefix: module "a::b" matches "a::b" and "a::b::c" but not
  // "a::bc".
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    default: return "";
  }
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  const std::string t = lower(trim(text));
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

Filter Filter::parse(std::string_view spec, Level default_level) {
  Filter f(default_level);
  while (!spec.empty()) {
    const size_t comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.default_ = *lvl;
      } else {
        // A bare word that is not a level names a module enabled at every level, since Trace is
        // the highest.
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view module = trim(part.substr(0, eq));
    auto lvl = parse_level(part.substr(eq + 1));
    // Entries such as "=debug" or "mod=loud" are skipped silently, and the rest of the spec still
    // applies.
    if (module.empty() || !lvl) continue;
    // A later directive for the same module replaces the earlier one.
    auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                           [&](const Directive& d) { return d.module == module; });
    if (it != f.directives_.end()) {
      it->level = *lvl;
    } else {
      f.directives_.push_back({std::string(module), *lvl});
    }
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest match wins whatever the order: with "a=warn,a::b=debug", target "a::b::c" gets
    // debug and "a::x" gets warn.
    if (module_matches(d.module, target) && (!best || d.module.size() > best->module.size())) {
      best = &d;
    }
  }
  return best ? best->level : default_;
}

Level Filter::max_level() const {
  Level m = default_;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

Style parse_style(std::string_view text) {
  const std::string t = lower(trim(text));
  if (t == "always") return Style::Always;
  if (t == "never") return Style::Never;
  return Style::Auto;
}

bool init(Filter filter, Style style) {
  // Serializes concurrent init calls so that only the first installs a filter.
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  if (g_filter.load(std::memory_order_acquire) != nullptr) return false;
  g_colour = style == Style::Always || (style == Style::Auto && isatty(STDERR_FILENO) == 1);
  // Never deleted, so a reader holding the raw pointer from g_filter can use it at any time.
  const Filter* installed = new Filter(std::move(filter));  // lives for the process
  g_filter.store(installed, std::memory_order_release);
  std::lock_guard capture_lock(g_capture_mutex);
  // During a capture the live level must stay at Trace, so the filter's level is saved for the
  // capture's destructor to restore.
  if (g_capture_active.load()) {
    g_level_before_capture = static_cast<int>(installed->max_level());
  } else {
    detail::g_max_level.store(static_cast<int>(installed->max_level()), std::memory_order_release);
  }
  return true;
}

bool init_from_env() {
  const char* spec = std::getenv("TAMSIO_LOG");
  const char* style = std::getenv("TAMSIO_LOG_STYLE");
  // Unset variables act as an empty spec and "auto", giving info everywhere with automatic colour.
  return init(Filter::parse(spec ? spec : "", Level::Info), parse_style(style ? style : "auto"));
}

bool is_initialized() { return g_filter.load(std::memory_order_acquire) != nullptr; }

namespace detail {

bool target_enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  // A capture records every target at every level regardless of the filter, even before init.
  if (g_capture_active.load(std::memory_order_acquire)) return true;
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr && level <= f->level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Checked again under the lock because the capture may end between the flag load and taking the
  // mutex; the record then falls through to stderr.
  if (g_capture_active.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture_records != nullptr) {
      g_capture_records->push_back({level, std::string(target), std::string(message)});
      return;
    }
  }
  // Splits the clock into whole seconds for strftime and the leftover milliseconds: 5.345 s past
  // the epoch gives secs 5 and millis 345.
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (g_colour) {
    // Level names are padded to five characters so messages line up; the colour codes wrap the
    // name and the target without counting toward that width.
    line = fmt::format("[{}.{:03}Z {}{:<5}\x1b[0m \x1b[2m{}\x1b[0m] {}\n", stamp, millis.count(),
                       level_colour(level), level_name(level), target, message);
  } else {
    line = fmt::format("[{}.{:03}Z {:<5} {}] {}\n", stamp, millis.count(), level_name(level),
                       target, message);
  }
  std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace detail

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  if (g_capture_records != nullptr) throw std::logic_error("only one log capture at a time");
  g_capture_records = new std::vector<Record>();
  g_level_before_capture = detail::g_max_level.load();
  g_capture_active.store(true, std::memory_order_release);
  // Raised to Trace so enabled() passes every level on to target_enabled, which then reports true.
  detail::g_max_level.store(static_cast<int>(Level::Trace), std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture_active.store(false, std::memory_order_release);
  // Restores the level saved at construction, or the one init stored while the capture was active.
  detail::g_max_level.store(g_level_before_capture, std::memory_order_release);
  delete g_capture_records;
  g_capture_records = nullptr;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(g_capture_mutex);
  return *g_capture_records;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(g_capture_mutex);
  std::vector<std::string> out;
  for (const auto& r : *g_capture_records) {
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(g_capture_mutex);
  return std::any_of(g_capture_records->begin(), g_capture_records->end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

void Capture::clear() {
  std::lock_guard lock(g_capture_mutex);
  g_capture_records->clear();
}

}  // namespace tamsio::log
