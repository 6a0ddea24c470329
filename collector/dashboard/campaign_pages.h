#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/roster/campaign.h"
#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"

namespace netcheck {

// The campaign's pages: who of the roster reported in a window, the list to phone, and one roster
// school's reports. School names and districts come from unauthenticated clients or an uploaded
// file: every one goes through escapeHtml (or the CSV writer).

// Days the coverage window spans when no first day is given, today included.
inline constexpr int kCoverageDays = 7;
// Schools listed on the coverage page in each of its two lists; the CSV has them all.
inline constexpr std::size_t kCoverageListed = 2000;
// Reports shown on a school's page, the newest.
inline constexpr std::size_t kSchoolHistoryLimit = 200;

// The first day ("YYYY-MM-DD" in the zone) of the default window at `nowUtc` (seconds since the
// epoch): kCoverageDays days that end with today.
std::string defaultCoverageSince(const TimeZone& zone, std::int64_t nowUtc);

struct CoverageView {
  bool noRoster = false;               // the page then only points to /roster
  std::string since;                   // the window's first day, "YYYY-MM-DD" in the zone
  std::string district;                // the district filter, or empty
  std::string flag;                    // the flag filter (a column name), or empty
  std::vector<std::string> districts;  // every district of the roster, for the filter's choices
  Coverage coverage;
};
std::string renderCoveragePage(const CoverageView& view, const std::string& csrf,
                               const TimeZone& zone);

// The schools that did not report, as a spreadsheet opens it: UTF-8 with a byte-order mark, CRLF,
// columns 区县,学校,代码,最近一次上报 (the latest report before the window in the zone, or empty).
std::string missingSchoolsCsv(const Coverage& coverage, const TimeZone& zone);

struct SchoolHistoryView {
  RosterSchool school;
  std::vector<std::string> names;      // the reported names that belong to it
  std::vector<StoredReport> reports;   // newest first, at most kSchoolHistoryLimit
  std::vector<ReportChanges> changes;  // one for each of `reports`
  bool cut = false;                    // older reports exist and are not shown
};
std::string renderSchoolHistoryPage(const SchoolHistoryView& view, const std::string& csrf,
                                    const TimeZone& zone);

}  // namespace netcheck
