// The process-wide logger. Records go to standard error, each tagged with its
// level and the module path of its source (its "target", such as
// `nimbar_pipeline::frame_assembler`). Nothing is logged, and nothing is
// formatted, until the logger is installed; after that a disabled level costs
// one atomic load. Filtering comes from TAMSIO_LOG (`info`,
// `nimbar_pipeline=debug,warn`, ...), colouring from TAMSIO_LOG_STYLE
// (`auto`, `always`, `never`).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tamsio::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace", "off" (any case); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// Level filter built from directives. The longest module prefix that matches a
// target (whole path segments only) decides; otherwise the default level.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Info) : default_(default_level) {}

  // Applies a directive list on top of `default_level`: a bare level replaces
  // the default, `module=level` and bare `module` (all levels) add per-module
  // levels. Malformed directives are skipped.
  static Filter parse(std::string_view spec, Level default_level = Level::Info);

  Level level_for(std::string_view target) const;
  Level max_level() const;

 private:
  struct Directive {
    std::string module;
    Level level;
  };
  Level default_;
  std::vector<Directive> directives_;
};

enum class Style { Auto, Always, Never };
Style parse_style(std::string_view text);

// Installs the process-wide logger. False when a logger is installed already,
// which is left as it was.
bool init(Filter filter, Style style);

// init() with the filter from TAMSIO_LOG over a default of info and the style
// from TAMSIO_LOG_STYLE.
bool init_from_env();

bool is_initialized();

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record, at every level, while it lives, instead of writing
// them to standard error. For tests; one capture at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the records with this target (all targets when empty), in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();
};

namespace detail {
extern std::atomic<int> g_max_level;
bool target_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::target_enabled(level, target);
}

}  // namespace tamsio::log

#define TLOG(level, target, ...)                                                         \
  do {                                                                                   \
    if (::tamsio::log::enabled(level, target))                                           \
      ::tamsio::log::detail::write(level, target, ::fmt::format(__VA_ARGS__));           \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG(::tamsio::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG(::tamsio::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG(::tamsio::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG(::tamsio::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG(::tamsio::log::Level::Trace, target, __VA_ARGS__)
