// What every fuzz target shares: the registration of its entry point and the
// check of its invariants. A target is one function over the input bytes; in a
// fuzzer build it becomes libFuzzer's entry point, in the test suite it joins
// a registry that replays the seed corpus and the kept crash inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>

namespace tamsio::fuzz {

using Target = std::function<void(std::span<const uint8_t>)>;

// Targets by name; filled only where TAMSIO_FUZZ_REPLAY is defined.
inline std::map<std::string, Target>& registry() {
  static std::map<std::string, Target> targets;
  return targets;
}

// A broken invariant, thrown when replaying so the test can name the input.
struct InvariantBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void invariant_broken(const std::string& what, const char* file, int line) {
#ifdef TAMSIO_FUZZ_REPLAY
  throw InvariantBroken(what + " (" + file + ":" + std::to_string(line) + ")");
#else
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what.c_str());
  std::abort();
#endif
}

}  // namespace tamsio::fuzz

#define FUZZ_CHECK(cond, what)                                                  \
  do {                                                                          \
    if (!(cond)) ::tamsio::fuzz::invariant_broken((what), __FILE__, __LINE__); \
  } while (false)

#ifdef TAMSIO_FUZZ_REPLAY
#define TAMSIO_FUZZ_TARGET(name, function)                                             \
  namespace {                                                                          \
  const bool registered_##name = (::tamsio::fuzz::registry()[#name] = (function), true); \
  }
#else
#define TAMSIO_FUZZ_TARGET(name, function)                                  \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    (function)(std::span<const uint8_t>(data, size));                       \
    return 0;                                                               \
  }
#endif
