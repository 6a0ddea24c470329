#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"
#include "common/text/html_text.h"

namespace netcheck {

// Percent-encodes everything but unreserved characters, for a query string value.
std::string urlEncode(std::string_view text);

// Table cells and links of the pages, each value escaped: a data cell holding `text`, and links
// showing `text` to report `id` (/reports/ID) and to roster school `id`'s history (/schools/ID).
std::string cell(std::string_view text);
std::string reportLink(std::int64_t id, std::string_view text);
std::string schoolLink(std::int64_t id, std::string_view text);

// Which navigation entry is current.
enum class NavItem {
  kNone,
  kOverview,
  kReports,
  kSchools,
  kRoster,
  kUnmatched,
  kCoverage,
  kAccounts,
  kAudit
};

// A whole page: the head with the style sheet and script files, the navigation and the logout
// form (carrying `csrf`) when `csrf` is not empty, then `body` (markup made by the caller), and a
// footer that names the zone in which the page's times are shown.
std::string renderPage(std::string_view title, NavItem current, const std::string& csrf,
                       const std::string& body, const TimeZone& zone);

// A horizontal bar chart as inline SVG: one bar per item, its label and count beside it.
std::string barChartSvg(std::string_view caption, const std::vector<CountedText>& items);
// Reports per day as inline SVG columns, oldest on the left.
std::string dayChartSvg(std::string_view caption, const std::vector<CountedText>& days);

}  // namespace netcheck
