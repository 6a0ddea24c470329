#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "collector/dashboard/local_time.h"

namespace netcheck::testing {

// The instant of a stored time text such as "2026-01-01T20:00:00Z"; fails the test if it is none.
inline std::int64_t utcSeconds(const char* iso) {
  const auto utc = parseUtcTimestamp(iso);
  EXPECT_TRUE(utc) << iso;
  return utc.value_or(0);
}

}  // namespace netcheck::testing
