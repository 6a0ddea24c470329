/*
 * Turns the roster, the aliases and the reported names into campaign coverage. coverageBase() does
 * the costly part once: it sorts the roster schools, matches every name and merges its counts into
 * its school, then indexes the schools that reported, newest first. coverageOf() answers each
 * query from that base, and the lists it returns are pointers into a base they keep alive.
 * countCoverage() gives only the whole-roster figure without building a base. The unmatched-name,
 * names-of-school and report-change helpers work on the same names and the same matcher.
 */
#include "collector/roster/campaign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/record/probe_answers.h"

namespace netcheck {
namespace {

// True when a report (at, id) is newer than (latestAt, latestId): received_at texts compare as
// strings, and of two received in the same microsecond the one stored later is newer.
bool newer(const std::string& at, std::int64_t id, const std::string& latestAt,
           std::int64_t latestId) {
  // received_at texts have a fixed width, so string order is time order. Any non-empty time is
  // newer than the empty latestAt of a school that never reported.
  if (at != latestAt) {
    return at > latestAt;
  }
  return id > latestId;
}

// The position in kReportFlagColumns is the index into latestFlags. A name that is not a column
// gives nullopt.
std::optional<std::size_t> flagIndex(std::string_view flag) {
  for (std::size_t i = 0; i < kReportFlagColumns.size(); ++i) {
    if (kReportFlagColumns[i] == flag) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

bool loadRosterMatching(Store& store, CampaignData& out, std::string& error) {
  std::optional<std::string> ignoreBracket;
  // The reads short-circuit, so `error` holds the message of the first read that failed.
  if (!store.listRoster(out.roster, error) || !store.listAliases(out.aliases, error) ||
      !store.getSetting(std::string(kIgnoreBracketSetting), ignoreBracket, error)) {
    return false;
  }
  // A missing setting (nullopt) or any value other than "1" leaves trailing brackets significant.
  out.rules.ignoreTrailingBracket = ignoreBracket == "1";
  return true;
}

bool loadCampaign(Store& store, CampaignData& out, std::string& error) {
  // Names are read only after matching loaded.
  return loadRosterMatching(store, out, error) && store.reportedNames(out.names, error);
}

CoverageCount countCoverage(std::span<const RosterSchool> roster,
                            std::span<const ReportedName> names, const SchoolMatcher& matcher,
                            const std::string& sinceAt) {
  // Every roster id starts at false and flips once. A school reported under three names is
  // therefore counted once, and a match outside the roster is ignored.
  std::unordered_map<std::int64_t, bool> reported;  // roster id -> reported in the window
  reported.reserve(roster.size());
  for (const auto& school : roster) {
    reported.emplace(school.id, false);
  }
  CoverageCount count{.reported = 0, .schools = static_cast<std::int64_t>(roster.size())};
  for (const auto& name : names) {
    // An empty sinceAt skips nothing, since every string is at least "". Filtering each name by
    // its own latest time agrees with coverageOf, because a school's latest time is the newest of
    // its names' times.
    if (name.latestId == 0 || name.latestAt < sinceAt) {
      continue;
    }
    const auto id = matcher.match(name.school);
    if (!id) {
      continue;
    }
    const auto it = reported.find(*id);
    if (it != reported.end() && !it->second) {
      it->second = true;
      ++count.reported;
    }
  }
  return count;
}

CoverageBase coverageBase(std::span<const RosterSchool> roster, std::span<const ReportedName> names,
                          const SchoolMatcher& matcher) {
  CoverageBase base;
  base.schools.reserve(roster.size());
  for (const auto& school : roster) {
    base.schools.emplace_back().school = school;
  }
  // Byte order of the strings. The id tie-break gives duplicate names in one district a fixed
  // order.
  std::sort(base.schools.begin(), base.schools.end(),
            [](const SchoolCoverage& a, const SchoolCoverage& b) {
              if (a.school.district != b.school.district) {
                return a.school.district < b.school.district;
              }
              if (a.school.name != b.school.name) {
                return a.school.name < b.school.name;
              }
              return a.school.id < b.school.id;
            });
  // Built after the sort, because the sort moves the schools.
  std::unordered_map<std::int64_t, std::size_t> byId;
  byId.reserve(base.schools.size());
  for (std::size_t i = 0; i < base.schools.size(); ++i) {
    byId.emplace(base.schools[i].school.id, i);
  }

  for (const auto& name : names) {
    const auto id = matcher.match(name.school);
    if (!id) {
      continue;
    }
    const auto it = byId.find(*id);
    if (it == byId.end()) {
      continue;  // a school that left the roster
    }
    SchoolCoverage& school = base.schools[it->second];
    school.names.push_back(name.school);
    // Reports are summed over all of a school's names regardless of the window, e.g. 3 + 2 + 1 =
    // 6.
    school.reports += name.reports;
    // The flags come from whichever name holds the school's newest report, not from the union of
    // its names.
    if (name.latestId != 0 &&
        newer(name.latestAt, name.latestId, school.latestAt, school.latestId)) {
      school.latestId = name.latestId;
      school.latestAt = name.latestAt;
      school.latestFlags = name.latestFlags;
    }
  }

  // Only schools with a report enter the index, as 32-bit positions in `schools`.
  for (std::size_t i = 0; i < base.schools.size(); ++i) {
    if (base.schools[i].latestId != 0) {
      base.latestFirst.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::sort(base.latestFirst.begin(), base.latestFirst.end(),
            [&base](std::uint32_t a, std::uint32_t b) {
              const SchoolCoverage& x = base.schools[a];
              const SchoolCoverage& y = base.schools[b];
              return newer(x.latestAt, x.latestId, y.latestAt, y.latestId);
            });
  return base;
}

Coverage coverageOf(std::shared_ptr<const CoverageBase> base, const CoverageQuery& query) {
  const auto inWindow = [&query](const SchoolCoverage& school) {
    // An empty sinceAt admits every school that ever reported.
    return school.latestId != 0 && school.latestAt >= query.sinceAt;
  };
  const auto inDistrict = [&query](const SchoolCoverage& school) {
    return query.district.empty() || school.school.district == query.district;
  };
  Coverage coverage;
  coverage.missing.reserve(base->schools.size());
  // The schools come by district, so each district's figure is made in one run.
  for (const auto& school : base->schools) {
    if (!inDistrict(school)) {
      continue;
    }
    // Because the schools are sorted by district, a change of district starts that district's only
    // entry.
    if (coverage.districts.empty() ||
        coverage.districts.back().district != school.school.district) {
      coverage.districts.push_back(DistrictCoverage{.district = school.school.district});
    }
    DistrictCoverage& district = coverage.districts.back();
    ++district.schools;
    if (inWindow(school)) {
      ++district.reported;
    } else {
      // Missing includes schools whose last report came before the window, as well as schools that
      // never reported.
      coverage.missing.push_back(&school);
    }
  }
  // The totals come from the kept districts, so a district query narrows them too.
  for (const auto& district : coverage.districts) {
    coverage.total.schools += district.schools;
    coverage.total.reported += district.reported;
  }

  // A flag that is not a column keeps no school, as the report filter refuses it.
  const std::optional<std::size_t> flag = query.flag.empty() ? std::nullopt : flagIndex(query.flag);
  for (const std::uint32_t i : base->latestFirst) {
    const SchoolCoverage& school = base->schools[i];
    if (!inWindow(school)) {
      break;  // the latest first: every one after it is older still
    }
    if (inDistrict(school) && (query.flag.empty() || (flag && school.latestFlags[*flag]))) {
      coverage.reported.push_back(&school);
    }
  }
  coverage.base = std::move(base);
  return coverage;
}

// The base is wrapped in a shared_ptr, built for this one query and then dropped with the result.
Coverage computeCoverage(std::span<const RosterSchool> roster, std::span<const ReportedName> names,
                         const SchoolMatcher& matcher, const CoverageQuery& query) {
  return coverageOf(std::make_shared<const CoverageBase>(coverageBase(roster, names, matcher)),
                    query);
}

// Only the names shown are sorted, copied and given suggestions: the others are counted and held
// as pointers, however many a flood of junk names makes.
UnmatchedList unmatchedNames(std::span<const ReportedName> names, const SchoolMatcher& matcher,
                             std::size_t shown, const SuggestSchools& suggest) {
  std::vector<const ReportedName*> unmatched;
  for (const auto& name : names) {
    if (!matcher.match(name.school)) {
      unmatched.push_back(&name);
    }
  }
  // Equal time and id fall back on the name, so the order is fixed.
  const auto latestFirst = [](const ReportedName* a, const ReportedName* b) {
    if (a->latestAt != b->latestAt || a->latestId != b->latestId) {
      return newer(a->latestAt, a->latestId, b->latestAt, b->latestId);
    }
    return a->school < b->school;
  };
  UnmatchedList out;
  out.total = unmatched.size();
  // With shown 0 nothing is listed, but total still counts every unmatched name.
  const auto cut = unmatched.begin() + static_cast<std::ptrdiff_t>(std::min(shown, out.total));
  // Only the first `cut` pointers are ordered; the rest stay unordered and are never read.
  std::partial_sort(unmatched.begin(), cut, unmatched.end(), latestFirst);
  out.shown.reserve(static_cast<std::size_t>(cut - unmatched.begin()));
  for (auto it = unmatched.begin(); it != cut; ++it) {
    const ReportedName& name = **it;
    out.shown.push_back(
        UnmatchedName{.name = name.school,
                      .reports = name.reports,
                      .latestAt = name.latestAt,
                      .suggestions = suggest ? suggest(name.school) : std::vector<std::int64_t>{}});
  }
  return out;
}

std::vector<std::string> namesOfSchool(std::span<const ReportedName> names,
                                       const SchoolMatcher& matcher, std::int64_t id) {
  std::vector<const ReportedName*> found;
  for (const auto& name : names) {
    // A name that matches nothing never equals `id`.
    if (matcher.match(name.school) == id) {
      found.push_back(&name);
    }
  }
  std::sort(found.begin(), found.end(), [](const ReportedName* a, const ReportedName* b) {
    return newer(a->latestAt, a->latestId, b->latestAt, b->latestId);
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto* name : found) {
    out.push_back(name->school);
  }
  return out;
}

namespace {

// The probe's answer entries as written, in a fixed order: a resolver that hands out the same
// addresses in another order has not changed anything.
std::vector<std::string_view> sortedEntries(std::string_view answers) {
  std::vector<std::string_view> entries;
  for (const auto& entry : parseProbeAnswers(answers)) {
    entries.push_back(entry.text);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> sortedCarriers(std::string_view joined) {
  auto carriers = splitCarriers(joined);
  std::sort(carriers.begin(), carriers.end());
  return carriers;
}

ReportChanges changesBetween(const ReportRow& now, const ReportRow& before) {
  ReportChanges changes;
  // A different exit carrier with the same address still counts as a change of public address.
  changes.publicIp = now.clientData.PublicIP != before.clientData.PublicIP ||
                     now.analysis.exitCarrier != before.analysis.exitCarrier;
  changes.outboundInterface = now.clientData.OutboundIF != before.clientData.OutboundIF;
  changes.dnsServers = now.clientData.ConfiguredDNS != before.clientData.ConfiguredDNS;
  // Carriers are compared as sorted lists. The raw answer texts are parsed and sorted only when
  // they differ, so the same entries in another order count as unchanged.
  changes.probeAnswers =
      sortedCarriers(now.analysis.dnsCarriers) != sortedCarriers(before.analysis.dnsCarriers) ||
      (now.clientData.C4Result != before.clientData.C4Result &&
       sortedEntries(now.clientData.C4Result) != sortedEntries(before.clientData.C4Result));
  changes.flags = reportFlags(now) != reportFlags(before);
  return changes;
}

}  // namespace

std::vector<ReportChanges> changesSincePrevious(std::span<const StoredReport> newestFirst) {
  std::vector<ReportChanges> out;
  out.reserve(newestFirst.size());
  for (std::size_t i = 0; i < newestFirst.size(); ++i) {
    // The oldest report has nothing after it to compare with; empty input gives empty output.
    if (i + 1 == newestFirst.size()) {
      out.push_back(ReportChanges{.first = true});
    } else {
      out.push_back(changesBetween(newestFirst[i].row, newestFirst[i + 1].row));
    }
  }
  return out;
}

}  // namespace netcheck
