#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

namespace netcheck::testing {

// The instant of a UTC time text such as "2026-01-01T20:00:00Z", read apart from the code under
// test; fails the test if the text is not of that form.
inline std::int64_t utcSeconds(const char* iso) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  char zulu = 0;
  const bool read = std::sscanf(iso, "%d-%u-%uT%d:%d:%d%c", &year, &month, &day, &hour, &minute,
                                &second, &zulu) == 7 &&
                    zulu == 'Z';
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  EXPECT_TRUE(read && date.ok()) << iso;
  return std::chrono::sys_days{date}.time_since_epoch().count() * std::int64_t{86400} +
         hour * 3600 + minute * 60 + second;
}

}  // namespace netcheck::testing
