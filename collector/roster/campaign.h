#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/roster/school_names.h"
#include "collector/store/store.h"

namespace netcheck {

// What every campaign page starts from: the roster, the administrator's aliases and matching
// rules, and every reported name with its counts.
struct CampaignData {
  std::vector<RosterSchool> roster;
  std::vector<SchoolAlias> aliases;
  NameRules rules;
  ReportedNames names;  // as the store holds them, shared; null until they are read
  SchoolMatcher matcher() const { return {roster, aliases, rules}; }
  std::span<const ReportedName> reported() const {
    return names ? std::span<const ReportedName>(*names) : std::span<const ReportedName>();
  }
};
// Reads them from the store (the dashboard's reader connection), four reads.
bool loadCampaign(Store& store, CampaignData& out, std::string& error);
// Only what matching needs (the roster, aliases and rules), leaving `names` as it is: three short
// reads, for pages that link a name to its school but count nothing.
bool loadRosterMatching(Store& store, CampaignData& out, std::string& error);

// A roster school in a campaign window: its reports under every name that belongs to it, and the
// latest of them.
struct SchoolCoverage {
  RosterSchool school;
  std::int64_t reports = 0;
  std::int64_t latestId = 0;  // 0: it never reported
  std::string latestAt;       // received_at form; empty when it never reported
  std::array<bool, kReportFlags.size()> latestFlags{};
  // The reported names that belong to the school (in coverageBase's order of names): what a
  // district's reports are found by.
  std::vector<std::string> names{};
};

struct DistrictCoverage {
  std::string district;
  std::int64_t schools = 0;
  std::int64_t reported = 0;  // the others have not reported
};

// What the coverage page narrows to. Empty members do not narrow.
struct CoverageQuery {
  std::string sinceAt{};   // the window's first instant, received_at form
  std::string district{};  // one district, exactly
  std::string flag{};      // a name from kReportFlagColumns: the reported schools whose latest
                           // report has it
};

// What computeCoverage gathers before any query narrows it, and what costs the most: every roster
// school with its reports under every name that belongs to it. A page may keep it for as long as
// the roster, the matching and the names stay the same, and answer each query from it.
struct CoverageBase {
  std::vector<SchoolCoverage> schools;     // by district, then name, then id
  std::vector<std::uint32_t> latestFirst;  // the schools that ever reported, the latest first
};
CoverageBase coverageBase(std::span<const RosterSchool> roster, std::span<const ReportedName> names,
                          const SchoolMatcher& matcher);
// The lists point into the base they were made from, which they keep.
struct Coverage {
  std::shared_ptr<const CoverageBase> base;
  std::vector<DistrictCoverage> districts;      // by district name
  DistrictCoverage total;                       // district empty
  std::vector<const SchoolCoverage*> missing;   // by district, then name
  std::vector<const SchoolCoverage*> reported;  // received in the window, latest first
};

Coverage computeCoverage(std::span<const RosterSchool> roster, std::span<const ReportedName> names,
                         const SchoolMatcher& matcher, const CoverageQuery& query);

// The coverage of one query: computeCoverage's answer, from the base.
Coverage coverageOf(std::shared_ptr<const CoverageBase> base, const CoverageQuery& query);

// How many roster schools have reported since `sinceAt` (received_at form), of how many: the
// whole roster's figure of computeCoverage, matching only the names last seen since then.
struct CoverageCount {
  std::int64_t reported = 0;
  std::int64_t schools = 0;
};
CoverageCount countCoverage(std::span<const RosterSchool> roster,
                            std::span<const ReportedName> names, const SchoolMatcher& matcher,
                            const std::string& sinceAt);

// A reported name that belongs to no roster school.
struct UnmatchedName {
  std::string name;
  std::int64_t reports = 0;
  std::string latestAt;
  std::vector<std::int64_t> suggestions;  // roster school ids, closest first
};
// The names that match no roster school, the latest seen first: all of them counted, the first
// `shown` of them listed, and only those listed given suggestions by `suggest` (roster school ids,
// closest first), which is the costly part.
struct UnmatchedList {
  std::size_t total = 0;
  std::vector<UnmatchedName> shown;
};
using SuggestSchools = std::function<std::vector<std::int64_t>(std::string_view name)>;
UnmatchedList unmatchedNames(std::span<const ReportedName> names, const SchoolMatcher& matcher,
                             std::size_t shown, const SuggestSchools& suggest);

// The reported names that belong to roster school `id`.
std::vector<std::string> namesOfSchool(std::span<const ReportedName> names,
                                       const SchoolMatcher& matcher, std::int64_t id);

// What a report changed against the one before it.
struct ReportChanges {
  bool first = false;  // the oldest shown: nothing to compare with
  bool publicIp = false;
  bool outboundInterface = false;
  bool dnsServers = false;
  bool probeAnswers = false;  // the probe's answers or their carriers
  bool flags = false;
  bool any() const { return publicIp || outboundInterface || dnsServers || probeAnswers || flags; }
};
// For reports newest first, each one's changes against the next (older) one; the last is
// `first`.
std::vector<ReportChanges> changesSincePrevious(std::span<const StoredReport> newestFirst);

}  // namespace netcheck
