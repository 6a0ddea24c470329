#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"

namespace netcheck {

// The administrator's name for a flag column and a sentence that explains it.
struct FlagText {
  std::string_view column;
  std::string_view label;
  std::string_view explanation;
};
const std::array<FlagText, kReportFlagColumns.size()>& flagTexts();
// A badge for each flag that is set, in kReportFlags order; empty when none is.
std::string flagBadges(const std::array<bool, kReportFlags.size()>& flags);
// An <option> of a filter's select, selected when `value` is `current`.
std::string selectOption(const std::string& value, const std::string& label,
                         const std::string& current);
// How a carrier word is shown; the empty word stands for reports whose probe found no carrier.
std::string carrierLabel(const std::string& word);

// What the overview offers to send to schools: the download page's address and, per computer,
// its name and the one line that downloads and runs the agent. Empty without a download page.
struct SchoolInvitation {
  std::string pageUrl;
  std::vector<std::pair<std::string, std::string>> lines;
};

// Every page shows its times in `zone` and says so.
std::string renderLoginPage(const std::string& loginCsrf, const std::string& message,
                            const TimeZone& zone);
// The form that changes the session's own password: the current one and the new one twice.
// `firstPassword`: the account still has the first password an administrator gave it.
std::string renderPasswordChangePage(const std::string& csrf, const std::string& message,
                                     bool firstPassword, const TimeZone& zone);
// How many roster schools reported in the current campaign window, of how many.
struct CoverageFigure {
  std::int64_t reported = 0;
  std::int64_t schools = 0;
  int days = 7;  // the window's length, today included
};
// The chart of days counts the days of `zone`.
// With `lowDisk` the page opens with a banner: new reports are refused until disk space is freed.
// With a roster, `coverage` is its first figure, linking to the coverage page.
std::string renderOverviewPage(const ReportSummary& summary, const std::string& csrf,
                               const TimeZone& zone, const SchoolInvitation& invitation = {},
                               bool lowDisk = false,
                               const std::optional<CoverageFigure>& coverage = std::nullopt);

struct ReportsView {
  ReportFilter filter;
  std::string problem;  // why the filter was not used, or empty
  std::vector<std::string> carriers;
  ReportPage page;
  std::size_t pageNumber = 1;  // counted from 1
  std::size_t pageSize = 50;
};
std::string renderReportsPage(const ReportsView& view, const std::string& csrf,
                              const TimeZone& zone);
// `school`, when not null, is the roster school the report's name belongs to: the page links to
// its history.
std::string renderReportPage(const StoredReport& report, const std::string& csrf,
                             const TimeZone& zone, const RosterSchool* school = nullptr);
// One page of the schools, `pageNumber` counting from 1, of `total` schools in pages of `pageSize`.
struct SchoolsView {
  std::vector<SchoolLatest> schools;
  // For each of `schools`, the roster school its name belongs to (its history is linked); 0 for
  // none. Empty: no links.
  std::vector<std::int64_t> rosterIds;
  std::int64_t total = 0;
  std::size_t pageNumber = 1;
  std::size_t pageSize = 50;
};
std::string renderSchoolsPage(const SchoolsView& view, const std::string& csrf,
                              const TimeZone& zone);
std::string renderMessagePage(const std::string& title, const std::string& message,
                              const std::string& csrf, const TimeZone& zone);

// The filter as a query string ("school=...&carrier=..."), empty members left out.
std::string filterQuery(const ReportFilter& filter);

}  // namespace netcheck
