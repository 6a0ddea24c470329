/*
 * Converts between the UTC instants the store writes and a dashboard time zone. It loads the zone
 * with a fallback, formats stored times and the zone's label, and turns the filter's local days
 * into stored-time bounds. It also gathers per-quarter report counts into per-local-day counts.
 * All day arithmetic goes through floorDiv, so instants before 1970 fall on the correct day.
 */
#include "collector/dashboard/local_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "collector/timezone/day_arithmetic.h"
#include "collector/timezone/utc_time.h"

namespace netcheck {
namespace {

// The instant as the store writes it, "YYYY-MM-DDTHH:MM:SS.000000Z".
std::string storedTimeText(std::int64_t utc) {
  // floorDiv keeps the second of the day within 0 to 86399 even for negative instants.
  const std::int64_t second = utc - floorDiv(utc, kSecondsPerDay) * kSecondsPerDay;
  char text[32];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.000000Z",
                dayText(floorDiv(utc, kSecondsPerDay)).c_str(), static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return text;
}

// The instant at which the local day `days` (counted from 1970-01-01) begins: local midnight less
// the offset then in force, looked up twice so that a day that begins just after a change of
// offset begins at its own offset.
std::int64_t dayStart(const TimeZone& zone, std::int64_t days) {
  // At a fixed +8h, both lookups give 28800, so the day begins at local midnight minus 28800
  // seconds.
  const std::int64_t midnight = days * kSecondsPerDay;
  const std::int64_t guess = midnight - zone.offsetAt(midnight);
  return midnight - zone.offsetAt(guess);
}

}  // namespace

// A named zone that fails to load returns nothing, with `error` set. With no name, the default
// zone is tried and its error is ignored; if it fails, a fixed UTC+8 zone is used.
std::optional<TimeZone> dashboardTimeZone(std::string_view name, std::string& error,
                                          const std::string& folder) {
  if (!name.empty()) {
    return TimeZone::load(folder, name, error);
  }
  std::string ignored;
  if (auto zone = TimeZone::load(folder, kDefaultZoneName, ignored)) {
    return zone;
  }
  return TimeZone::fixed("中国标准时间", 8 * 3600);
}

std::string localTimeText(const TimeZone& zone, std::string_view iso) {
  const auto utc = parseUtcTimestamp(iso);
  if (!utc) {
    // Text that does not parse as a stored timestamp is shown unchanged.
    return std::string(iso);
  }
  const std::int64_t local = *utc + zone.offsetAt(*utc);
  const std::int64_t second = local - floorDiv(local, kSecondsPerDay) * kSecondsPerDay;
  char text[32];
  std::snprintf(text, sizeof text, "%s %02d:%02d:%02d",
                dayText(floorDiv(local, kSecondsPerDay)).c_str(), static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return text;
}

std::string zoneLabel(const TimeZone& zone, std::int64_t utc) {
  const std::int32_t offset = zone.offsetAt(utc);
  // The sign is written separately and the hours and minutes come from the absolute value; -19800
  // gives 330 minutes and prints "UTC-05:30".
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return zone.name() + "（" + text + "）";
}

std::optional<std::int64_t> localDayStart(const TimeZone& zone, std::string_view day) {
  // Only ten-character texts are parsed; anything else gives no start.
  const auto days = day.size() == 10 ? parseDay(day) : std::nullopt;
  return days ? std::optional(dayStart(zone, *days)) : std::nullopt;
}

ReportFilter withZoneBounds(ReportFilter filter, const TimeZone& zone) {
  if (const auto from = localDayStart(zone, filter.from)) {
    filter.fromAt = storedTimeText(*from);
  }
  // The upper bound is exclusive: the start of the local day after `to`, so the whole of the last
  // day is included.
  if (const auto to = filter.to.size() == 10 ? parseDay(filter.to) : std::nullopt) {
    filter.toBefore = storedTimeText(dayStart(zone, *to + 1));
  }
  return filter;
}

std::vector<CountedText> reportsPerLocalDay(const std::vector<CountedQuarter>& quarters,
                                            const TimeZone& zone, std::size_t days) {
  std::map<std::int64_t, std::int64_t> perDay;
  for (const auto& quarter : quarters) {
    // Each quarter is assigned to the local day in which its start falls.
    const std::int64_t start = quarter.quarter * kQuarterSeconds;
    perDay[floorDiv(start + zone.offsetAt(start), kSecondsPerDay)] += quarter.count;
  }
  // Once the quarter count reaches kSummaryQuarters, the earliest day may be only partly covered,
  // so it is dropped rather than shown with a short count.
  if (quarters.size() >= kSummaryQuarters && !perDay.empty()) {
    perDay.erase(perDay.begin());
  }
  // Only the latest `days` days are kept, oldest first, because std::map orders its keys.
  while (perDay.size() > days) {
    perDay.erase(perDay.begin());
  }
  std::vector<CountedText> out;
  for (const auto& [day, count] : perDay) {
    out.push_back({dayText(day), count});
  }
  return out;
}

}  // namespace netcheck
