#include "common/cbind/last_error.hpp"

#include "common/c_guard.hpp"
#include "tamsio_api.h"

namespace tamsio::cbind {
namespace {
thread_local std::string t_last_error;
}  // namespace

void set_last_error(std::string text) { t_last_error = std::move(text); }

}  // namespace tamsio::cbind

extern "C" const char* tamsio_last_error(void) {
  return tamsio::c_guard("tamsio_last_error", [] { return tamsio::cbind::t_last_error.c_str(); });
}
