/*
 * Formats a system-clock time as UTC text with six fractional digits, the form kept in
 * ReportRow::receivedAt; utcTimestampNow applies it to the current time.
 */
#include "collector/ingest/report_row.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace netcheck {

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // The time is cut into whole seconds for gmtime_r and a microsecond remainder for the fraction:
  // 5123456 microseconds after the epoch give seconds 5 and fraction 123456, printed as
  // 1970-01-01T00:00:05.123456Z.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(micros % 1000000));
  return text;
}

std::string utcTimestampNow() {
  return utcTimestamp(std::chrono::system_clock::now());
}

}  // namespace netcheck
