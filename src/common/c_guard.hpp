// The wall between the engines and C callers: every exported C function runs
// its body through c_guard, so that nothing unwinds into C. An internal fault
// (or any other exception) is logged and ends the process.
#pragma once

#include <cstdlib>
#include <exception>

#include "common/internal_fault.hpp"
#include "common/log.hpp"

namespace tamsio {

template <class F>
auto c_guard(const char* function, F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    TLOG_ERROR("tamsio_api::cbind", "{}: internal fault: {}", function, e.what());
    std::fprintf(stderr, "tamsio_api: internal fault in %s: %s\n", function, e.what());
  } catch (...) {
    TLOG_ERROR("tamsio_api::cbind", "{}: internal fault", function);
    std::fprintf(stderr, "tamsio_api: internal fault in %s\n", function);
  }
  std::abort();
}

}  // namespace tamsio
