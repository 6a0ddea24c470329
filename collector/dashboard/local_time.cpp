#include "collector/dashboard/local_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "collector/dashboard/day_arithmetic.h"

namespace netcheck {
namespace {

// The digits of text[at, at + count) as a number; nothing if any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<std::int64_t> daysOf(std::string_view day) {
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

// The instant as the store writes it, "YYYY-MM-DDTHH:MM:SS.000000Z".
std::string storedTimeText(std::int64_t utc) {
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
  const std::int64_t midnight = days * kSecondsPerDay;
  const std::int64_t guess = midnight - zone.offsetAt(midnight);
  return midnight - zone.offsetAt(guess);
}

}  // namespace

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

std::optional<std::int64_t> parseUtcTimestamp(std::string_view iso) {
  if (iso.size() < 20 || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':' || iso.back() != 'Z') {
    return std::nullopt;
  }
  const auto days = daysOf(iso.substr(0, 10));
  const auto h = digits(iso, 11, 2);
  const auto m = digits(iso, 14, 2);
  const auto s = digits(iso, 17, 2);
  if (!days || !h || !m || !s || *h > 23 || *m > 59 || *s > 60) {
    return std::nullopt;
  }
  // Only a fraction may stand between the seconds and the 'Z'.
  const std::string_view rest = iso.substr(19, iso.size() - 20);
  if (!rest.empty() && (rest[0] != '.' || rest.size() < 2 || !digits(rest, 1, rest.size() - 1))) {
    return std::nullopt;
  }
  return *days * kSecondsPerDay + std::int64_t{*h} * 3600 + std::int64_t{*m} * 60 + *s;
}

std::string localTimeText(const TimeZone& zone, std::string_view iso) {
  const auto utc = parseUtcTimestamp(iso);
  if (!utc) {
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
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return zone.name() + "（" + text + "）";
}

std::optional<std::int64_t> localDayStart(const TimeZone& zone, std::string_view day) {
  const auto days = day.size() == 10 ? daysOf(day) : std::nullopt;
  return days ? std::optional(dayStart(zone, *days)) : std::nullopt;
}

ReportFilter withZoneBounds(ReportFilter filter, const TimeZone& zone) {
  if (const auto from = localDayStart(zone, filter.from)) {
    filter.fromAt = storedTimeText(*from);
  }
  if (const auto to = filter.to.size() == 10 ? daysOf(filter.to) : std::nullopt) {
    filter.toBefore = storedTimeText(dayStart(zone, *to + 1));
  }
  return filter;
}

std::vector<CountedText> reportsPerLocalDay(const std::vector<CountedQuarter>& quarters,
                                            const TimeZone& zone, std::size_t days) {
  std::map<std::int64_t, std::int64_t> perDay;
  for (const auto& quarter : quarters) {
    const std::int64_t start = quarter.quarter * kQuarterSeconds;
    perDay[floorDiv(start + zone.offsetAt(start), kSecondsPerDay)] += quarter.count;
  }
  if (quarters.size() >= kSummaryQuarters && !perDay.empty()) {
    perDay.erase(perDay.begin());
  }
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
