/*
 * Keeps a per-thread error string for C callers and checks C text arguments, recording a message
 * there whenever one is rejected.
 */
#include "common/cbind/last_error.hpp"

#include <fmt/format.h>

#include "common/c_guard.hpp"
#include "common/utf8.hpp"
#include "tamsio_api.h"

namespace tamsio::cbind {
namespace {
// Being thread_local, each thread keeps its own last failure; it starts empty.
thread_local std::string t_last_error;
}  // namespace

void set_last_error(std::string text) { t_last_error = std::move(text); }

std::optional<std::string> text_argument(const char* function, const char* name, const char* text) {
  if (text == nullptr) {
    set_last_error(fmt::format("{}: null {}", function, name));
    return std::nullopt;
  }
  std::string out(text);
  if (!is_valid_utf8(out)) {
    set_last_error(fmt::format("{}: {} is not valid UTF-8", function, name));
    return std::nullopt;
  }
  return out;
}

}  // namespace tamsio::cbind

extern "C" const char* tamsio_last_error(void) {
  // The pointer stays valid on this thread until set_last_error next replaces the string.
  return tamsio::c_guard("tamsio_last_error", [] { return tamsio::cbind::t_last_error.c_str(); });
}
