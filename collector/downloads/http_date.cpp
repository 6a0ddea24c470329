/*
 * Converts between time_t and the fixed-width HTTP date form. Formatting breaks the time into UTC
 * with gmtime_r and looks the day and month names up by index. Parsing checks each separator at
 * its fixed place, reads the numbers at fixed offsets, range-checks them and rebuilds the time
 * with timegm.
 */
#include "collector/downloads/http_date.h"

#include <array>
#include <charconv>

namespace netcheck {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exactly `count` characters must be read. "6 " read as a two-digit day gives nothing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + count, value);
  if (ec != std::errc() || end != first + count) {
    return std::nullopt;
  }
  return value;
}

// Zero-pads to two digits, so 6 gives "06".
std::string twoDigits(int value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

}  // namespace

std::string formatHttpDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  // tm_wday counts from Sunday and tm_mon from January, matching the arrays; tm_year counts from
  // 1900.
  return std::string(kDays[static_cast<std::size_t>(utc.tm_wday)]) + ", " + twoDigits(utc.tm_mday) +
         " " + std::string(kMonths[static_cast<std::size_t>(utc.tm_mon)]) + " " +
         std::to_string(utc.tm_year + 1900) + " " + twoDigits(utc.tm_hour) + ":" +
         twoDigits(utc.tm_min) + ":" + twoDigits(utc.tm_sec) + " GMT";
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The day name must be one of the seven, but it is not checked against the date.
  bool dayName = false;
  for (auto day : kDays) {
    dayName = dayName || text.substr(0, 3) == day;
  }
  std::optional<int> month;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) {
      month = static_cast<int>(i);
    }
  }
  const auto day = digits(text, 5, 2);
  const auto year = digits(text, 12, 4);
  const auto hour = digits(text, 17, 2);
  const auto minute = digits(text, 20, 2);
  const auto second = digits(text, 23, 2);
  // A second of 60 admits a leap second, which timegm carries into the next minute. Years before
  // 1970 are refused.
  if (!dayName || !month || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60 || *year < 1970) {
    return std::nullopt;
  }
  std::tm utc{};
  utc.tm_year = *year - 1900;
  utc.tm_mon = *month;
  utc.tm_mday = *day;
  utc.tm_hour = *hour;
  utc.tm_min = *minute;
  utc.tm_sec = *second;
  return timegm(&utc);
}

}  // namespace netcheck
