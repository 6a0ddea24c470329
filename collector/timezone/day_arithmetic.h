#pragma once

#include <cstdint>

namespace netcheck {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// a / b rounded towards negative infinity, as days and quarter hours before 1970 need.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace netcheck
