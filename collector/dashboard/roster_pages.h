#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/roster/campaign.h"
#include "collector/timezone/time_zone.h"

namespace netcheck {

// The room a roster upload's form takes besides the file: the CSRF field, the part headers and
// the delimiters. The POST route's body limit is the file's limit plus this.
inline constexpr std::size_t kRosterFormRoomBytes = std::size_t{64} * 1024;
// A reported name sent back to be assigned is at most what a report's school field holds.
inline constexpr std::size_t kMaxAssignedNameBytes = 1024;
// The unmatched names shown at once, the latest seen first; the page says how many there are.
inline constexpr std::size_t kMaxUnmatchedShown = 500;
// Closest roster schools suggested for each unmatched name.
inline constexpr std::size_t kUnmatchedSuggestions = 5;

struct RosterView {
  std::size_t schools = 0;
  std::size_t districts = 0;
  bool ignoreTrailingBracket = false;
  std::optional<std::size_t> imported;  // set after an upload: how many schools it listed
};
// The roster page: its size, the upload form, the export link and the matching switch.
std::string renderRosterPage(const RosterView& view, const std::string& csrf, const TimeZone& zone);
// Why an upload was refused, each reason naming its line; nothing was imported.
std::string renderRosterRefusedPage(const std::vector<std::string>& errors, const std::string& csrf,
                                    const TimeZone& zone);

// The distinct districts of a roster.
std::size_t countDistricts(const std::vector<RosterSchool>& roster);

struct UnmatchedView {
  std::vector<UnmatchedName> names;  // those shown, at most kMaxUnmatchedShown
  std::size_t total = 0;             // all of them
  std::size_t rosterSchools = 0;
};
// The names that match no roster school, each with forms that assign it to a suggested school
// or to a school by its number. `matcher` gives the suggestions' names.
std::string renderUnmatchedPage(const UnmatchedView& view, const SchoolMatcher& matcher,
                                const std::string& csrf, const TimeZone& zone);

// A roster school's number as a form sends it: 1 to 18 digits, not 0; nothing otherwise.
std::optional<std::int64_t> parseSchoolId(std::string_view text);

}  // namespace netcheck
