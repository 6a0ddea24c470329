/*
 * Converts between the store's UTC calendar texts and counts since 1970-01-01. parseDay checks the
 * fixed "YYYY-MM-DD" layout and lets std::chrono refuse days that do not exist, dayText goes back
 * through year_month_day, and parseUtcTimestamp reuses parseDay for its first ten characters
 * before adding the time of day. Each parser gives nothing rather than a partial value.
 */
#include "collector/timezone/utc_time.h"

#include <chrono>
#include <cstdio>

#include "collector/timezone/day_arithmetic.h"

namespace netcheck {
namespace {

// The digits of text[at, at + count) as a number; nothing if any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // No bounds are checked here: callers first make sure the text holds at + count characters. A
  // count of zero gives 0.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parseDay(std::string_view day) {
  if (day.size() < 10 || day[4] != '-' || day[7] != '-') {
    return std::nullopt;
  }
  const auto y = digits(day, 0, 4);
  const auto m = digits(day, 5, 2);
  const auto d = digits(day, 8, 2);
  if (!y || !m || !d) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*y},
                                         std::chrono::month{static_cast<unsigned>(*m)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  // ok() refuses month 0 or 13 and days that do not exist, such as 2023-02-29.
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days{date}.time_since_epoch().count();
}

std::string dayText(std::int64_t days) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::optional<std::int64_t> parseUtcTimestamp(std::string_view iso) {
  if (iso.size() < 20 || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':' || iso.back() != 'Z') {
    return std::nullopt;
  }
  const auto days = parseDay(iso.substr(0, 10));
  const auto h = digits(iso, 11, 2);
  const auto m = digits(iso, 14, 2);
  const auto s = digits(iso, 17, 2);
  // A second of 60 is let through for a leap second; it then counts as the next minute's first, so
  // 23:59:60 gives the same value as the next day's 00:00:00.
  if (!days || !h || !m || !s || *h > 23 || *m > 59 || *s > 60) {
    return std::nullopt;
  }
  // Only a fraction may stand between the seconds and the 'Z'.
  const std::string_view rest = iso.substr(19, iso.size() - 20);
  if (!rest.empty() && (rest[0] != '.' || rest.size() < 2 || !digits(rest, 1, rest.size() - 1))) {
    return std::nullopt;
  }
  // Any fraction was only checked, so the result is whole seconds.
  return *days * kSecondsPerDay + std::int64_t{*h} * 3600 + std::int64_t{*m} * 60 + *s;
}

}  // namespace netcheck
