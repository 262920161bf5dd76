// Float values the tests write often.
#pragma once

#include <limits>

namespace tamsio::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace tamsio::test
