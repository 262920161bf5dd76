// Broken invariants: the one exception type of the kit. Expected failures are
// Errors (common/error.hpp); an InternalFault means the kit itself is wrong or
// was called against its contract. C entry points end the process on one,
// Python entry points turn it into a Python exception.
#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tamsio {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& what) : std::logic_error(what) {}
};

}  // namespace tamsio

// Raises an InternalFault with a formatted message when `cond` is false.
#define TAMSIO_ASSERT(cond, ...)                                  \
  do {                                                            \
    if (!(cond)) throw ::tamsio::InternalFault(fmt::format(__VA_ARGS__)); \
  } while (0)
