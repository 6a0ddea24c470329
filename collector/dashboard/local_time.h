#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"

namespace netcheck {

// The stored times are UTC; the administrators read them in one zone. These turn one into the
// other for the pages.

// Where zone files are looked up.
inline constexpr const char* kZoneInfoFolder = "/usr/share/zoneinfo";
inline constexpr std::string_view kDefaultZoneName = "Asia/Shanghai";

// The dashboard's zone for a --timezone value. An empty value means China Standard Time: the
// system's Asia/Shanghai, or where the system has no zone files a fixed UTC+8 zone. A named zone
// that cannot be read is an error (nothing, with `error` set).
std::optional<TimeZone> dashboardTimeZone(std::string_view name, std::string& error,
                                          const std::string& folder = kZoneInfoFolder);

// "YYYY-MM-DD HH:MM:SS" in the zone; a text that is not a stored time is returned as it is.
std::string localTimeText(const TimeZone& zone, std::string_view iso);
// "Asia/Shanghai（UTC+08:00）", with the offset in force at `utc`.
std::string zoneLabel(const TimeZone& zone, std::int64_t utc);

// The instant (seconds since the epoch) at which the local day "YYYY-MM-DD" begins in the zone;
// nothing when the text is not such a day.
std::optional<std::int64_t> localDayStart(const TimeZone& zone, std::string_view day);
// The filter with its day bounds turned into the UTC instants that the store compares.
ReportFilter withZoneBounds(ReportFilter filter, const TimeZone& zone);

// Reports per local day, "YYYY-MM-DD", oldest first, at most the `days` latest days with reports,
// from counts per quarter hour (UTC) newest first as the store gives them. When the counts were cut
// at the store's limit, the oldest day may be incomplete and is left out.
std::vector<CountedText> reportsPerLocalDay(const std::vector<CountedQuarter>& quarters,
                                            const TimeZone& zone, std::size_t days);

}  // namespace netcheck
