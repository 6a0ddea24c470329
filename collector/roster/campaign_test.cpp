/*
 * Checks campaign coverage on a fixture of five schools in two districts, one alias, and seven
 * reported names. Of those names, three belong to school 1 (one of them by alias), one reported
 * before the window, and two match no school. The tests trace how the names merge into schools and
 * how a query narrows the result. They also cover the order of unmatched names, the cost of
 * suggestions, agreement of countCoverage with the full computation, and change detection between
 * reports. A final test checks that 20000 schools are handled within a time bound.
 */
#include "collector/roster/campaign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace netcheck {
namespace {

// Names that are not columns set nothing; the OR keeps flags set by earlier names.
std::array<bool, kReportFlags.size()> flagsNamed(std::initializer_list<std::string_view> names) {
  std::array<bool, kReportFlags.size()> flags{};
  for (const auto name : names) {
    for (std::size_t i = 0; i < kReportFlagColumns.size(); ++i) {
      flags[i] = flags[i] || kReportFlagColumns[i] == name;
    }
  }
  return flags;
}

ReportedName reported(std::string school, std::int64_t reports, std::int64_t latestId,
                      std::string latestAt, std::initializer_list<std::string_view> flags = {}) {
  return {.school = std::move(school),
          .reports = reports,
          .firstAt = "2026-01-01T00:00:00.000000Z",
          .latestId = latestId,
          .latestAt = std::move(latestAt),
          .latestFlags = flagsNamed(flags)};
}

std::vector<std::string> namesOf(const std::vector<const SchoolCoverage*>& schools) {
  std::vector<std::string> out;
  for (const auto* s : schools) {
    out.push_back(s->school.name);
  }
  return out;
}

class Campaign : public testing::Test {
 protected:
  const std::vector<RosterSchool> roster_ = {
      {.id = 1, .name = "一中", .district = "城关区", .code = ""},
      {.id = 2, .name = "二中", .district = "城关区", .code = ""},
      {.id = 3, .name = "三中", .district = "城关区", .code = ""},
      {.id = 4, .name = "四中", .district = "七里河区", .code = ""},
      {.id = 5, .name = "五中", .district = "七里河区", .code = ""},
  };
  // The alias is keyed by the normalized name, so "城关一中" matches school 1.
  const std::vector<SchoolAlias> aliases_ = {
      {.nameKey = normalizeSchoolName("城关一中"), .schoolId = 1}};
  const SchoolMatcher matcher_{roster_, aliases_, {}};
  // "一中", "一 中" and "城关一中" all match school 1. "九中" and "第三中学" match no school.
  const std::vector<ReportedName> names_ = {
      reported("一中", 3, 10, "2026-03-05T08:00:00.000000Z", {"probe_failed"}),
      reported("一 中", 2, 12, "2026-03-06T08:00:00.000000Z"),
      reported("城关一中", 1, 11, "2026-03-05T09:00:00.000000Z", {"probe_failed"}),
      reported("二中", 1, 2, "2026-02-01T08:00:00.000000Z", {"no_dns"}),  // before the window
      reported("四中", 4, 14, "2026-03-07T08:00:00.000000Z", {"no_dns"}),
      reported("九中", 2, 13, "2026-03-06T10:00:00.000000Z"),
      reported("第三中学", 1, 9, "2026-03-04T08:00:00.000000Z"),
  };
  const std::string since_ = "2026-03-01T00:00:00.000000Z";
};

TEST_F(Campaign, CountsEachSchoolOnceUnderAllItsNames) {
  // 七里河区 has 四中 reported and 五中 not, giving 2 and 1. 城关区 has only 一中 in the window: 二中's report
  // predates it and 三中 never reported, giving 3 and 1.
  const Coverage c = computeCoverage(roster_, names_, matcher_, {.sinceAt = since_});
  ASSERT_EQ(c.districts.size(), 2U);
  // By name, as bytes: 七 (U+4E03) before 城 (U+57CE).
  EXPECT_EQ(c.districts[0].district, "七里河区");
  EXPECT_EQ(c.districts[0].schools, 2);
  EXPECT_EQ(c.districts[0].reported, 1);
  EXPECT_EQ(c.districts[1].district, "城关区");
  EXPECT_EQ(c.districts[1].schools, 3);
  EXPECT_EQ(c.districts[1].reported, 1);
  EXPECT_EQ(c.total.district, "");
  EXPECT_EQ(c.total.schools, 5);
  EXPECT_EQ(c.total.reported, 2);

  // 四中's latest report (03-07) is newer than 一中's (03-06).
  EXPECT_EQ(namesOf(c.reported), (std::vector<std::string>{"四中", "一中"}));
  const SchoolCoverage& first = *c.reported[1];
  EXPECT_EQ(first.reports, 6);  // 3 + 2 + 1 under three names
  // The "一 中" report (id 12, 03-06) beats ids 10 and 11. Its lack of flags wins even though the
  // older two had probe_failed.
  EXPECT_EQ(first.latestId, 12);
  EXPECT_EQ(first.latestAt, "2026-03-06T08:00:00.000000Z");
  EXPECT_EQ(first.latestFlags, flagsNamed({}));

  // Missing: by district, then name (三 U+4E09 before 二 U+4E8C); reports before the window count.
  EXPECT_EQ(namesOf(c.missing), (std::vector<std::string>{"五中", "三中", "二中"}));
  EXPECT_EQ(c.missing[0]->latestId, 0);
  EXPECT_EQ(c.missing[0]->latestAt, "");
  EXPECT_EQ(c.missing[2]->reports, 1);
  EXPECT_EQ(c.missing[2]->latestId, 2);
}

TEST_F(Campaign, NarrowsToADistrictOrAFlagOfTheLatestReport) {
  struct Case {
    CoverageQuery query;
    std::int64_t schools;
    std::int64_t reportedCount;
    std::vector<std::string> reported;
    std::vector<std::string> missing;
  };
  // The flag cases keep totals 5 and 2 and the full missing list, since a flag narrows only the
  // reported list. With an empty sinceAt, 二中's February report counts. An unknown district leaves
  // everything at zero.
  const Case cases[] = {
      {{.sinceAt = since_, .district = "七里河区", .flag = ""}, 2, 1, {"四中"}, {"五中"}},
      {{.sinceAt = since_, .district = "", .flag = "no_dns"},
       5,
       2,
       {"四中"},
       {"五中", "三中", "二中"}},
      // 一中's earlier reports had it; its latest does not.
      {{.sinceAt = since_, .district = "", .flag = "probe_failed"},
       5,
       2,
       {},
       {"五中", "三中", "二中"}},
      {{.sinceAt = since_, .district = "", .flag = "no_such_flag"},
       5,
       2,
       {},
       {"五中", "三中", "二中"}},
      {{.sinceAt = "", .district = "城关区", .flag = ""}, 3, 2, {"一中", "二中"}, {"三中"}},
      {{.sinceAt = since_, .district = "不存在区", .flag = ""}, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    const Coverage got = computeCoverage(roster_, names_, matcher_, c.query);
    const std::string label = c.query.district + "/" + c.query.flag + "/" + c.query.sinceAt;
    EXPECT_EQ(got.total.schools, c.schools) << label;
    EXPECT_EQ(got.total.reported, c.reportedCount) << label;
    EXPECT_EQ(namesOf(got.reported), c.reported) << label;
    EXPECT_EQ(namesOf(got.missing), c.missing) << label;
    if (!c.query.district.empty()) {
      // A district query yields at most one district entry.
      EXPECT_EQ(got.districts.size(), c.schools > 0 ? 1U : 0U) << label;
    }
  }
}

TEST_F(Campaign, ListsUnmatchedNamesLatestFirstWithSuggestions) {
  const auto suggest = [this](std::string_view name) { return matcher_.closest(name, 2); };
  const auto list = unmatchedNames(names_, matcher_, 10, suggest);
  // 九中 (03-06) comes before 第三中学 (03-04).
  EXPECT_EQ(list.total, 2U);
  const auto& unmatched = list.shown;
  ASSERT_EQ(unmatched.size(), 2U);
  EXPECT_EQ(unmatched[0].name, "九中");
  EXPECT_EQ(unmatched[0].reports, 2);
  EXPECT_EQ(unmatched[0].latestAt, "2026-03-06T10:00:00.000000Z");
  EXPECT_TRUE(unmatched[0].suggestions.empty());  // shares no two characters with any school
  EXPECT_EQ(unmatched[1].name, "第三中学");
  ASSERT_FALSE(unmatched[1].suggestions.empty());
  EXPECT_EQ(unmatched[1].suggestions.front(), 3);
  // A null function gives no suggestions.
  EXPECT_TRUE(unmatchedNames(names_, matcher_, 10, nullptr).shown[1].suggestions.empty());
  // Cut to one: the total still counts both.
  const auto cut = unmatchedNames(names_, matcher_, 1, suggest);
  EXPECT_EQ(cut.total, 2U);
  ASSERT_EQ(cut.shown.size(), 1U);
  EXPECT_EQ(cut.shown[0].name, "九中");
}

// Suggestions are the costly part: a flood of junk names must not make the page compute one for
// each name it does not show.
TEST_F(Campaign, OnlyTheUnmatchedNamesShownGetSuggestions) {
  // t runs to 24999, i.e. 06:56:39, so the hour stays in two digits. Names with the same second
  // are ordered by id 100 + i.
  std::vector<ReportedName> flood = names_;
  for (int i = 0; i < 50000; ++i) {
    // Ids and times both rise with i, two names share each second: the newest are the highest i.
    const int t = i / 2;
    char at[40];
    std::snprintf(at, sizeof at, "2026-04-01T%02d:%02d:%02d.000000Z", t / 3600, t / 60 % 60,
                  t % 60);
    flood.push_back(reported("垃圾" + std::to_string(i), 1, 100 + i, at));
  }
  std::vector<std::string> asked;
  const auto list = unmatchedNames(flood, matcher_, 500, [&](std::string_view name) {
    asked.emplace_back(name);
    return matcher_.closest(name, 5);
  });
  // 50000 junk names plus the fixture's two unmatched names.
  EXPECT_EQ(list.total, 50002U);
  ASSERT_EQ(list.shown.size(), 500U);
  // The suggestion callback ran only for the 500 names shown.
  EXPECT_EQ(asked.size(), 500U);
  for (std::size_t i = 0; i < list.shown.size(); ++i) {
    EXPECT_EQ(list.shown[i].name, asked[i]);  // each shown name asked once, in order
  }
  // The latest seen first: the shown ones are the newest 500 junk names, and in order.
  for (std::size_t i = 1; i < list.shown.size(); ++i) {
    ASSERT_GE(list.shown[i - 1].latestAt, list.shown[i].latestAt) << i;
  }
  EXPECT_EQ(list.shown.front().name, "垃圾49999");
  EXPECT_EQ(list.shown.back().name, "垃圾49500");
}

TEST_F(Campaign, CountCoverageAgreesWithTheWholeComputation) {
  // A bare date sorts before every timestamp of that day, and "2027" after all of them. For
  // "2026-03-06T09:00", only 四中 is in the window, by either computation.
  for (const char* since : {"2026-03-01", "2026-03-06", "2026-03-06T09:00:00.000000Z", "2027"}) {
    const Coverage whole = computeCoverage(roster_, names_, matcher_, {.sinceAt = since});
    const CoverageCount count = countCoverage(roster_, names_, matcher_, since);
    EXPECT_EQ(count.reported, whole.total.reported) << since;
    EXPECT_EQ(count.schools, whole.total.schools) << since;
  }
}

TEST_F(Campaign, NamesOfASchoolAreItsMatchesLatestFirst) {
  // 一 中 (03-06), then 城关一中 (03-05T09), then 一中 (03-05T08).
  EXPECT_EQ(namesOfSchool(names_, matcher_, 1),
            (std::vector<std::string>{"一 中", "城关一中", "一中"}));
  EXPECT_EQ(namesOfSchool(names_, matcher_, 4), (std::vector<std::string>{"四中"}));
  // School 5 never reported, so no name belongs to it.
  EXPECT_TRUE(namesOfSchool(names_, matcher_, 5).empty());
}

TEST(ChangesSincePrevious, MarksWhatEachReportChanged) {
  StoredReport base;
  base.row.clientData.PublicIP = "203.0.113.5";
  base.row.clientData.OutboundIF = "en0 192.168.1.10";
  base.row.clientData.ConfiguredDNS = "192.168.1.1, 223.5.5.5";
  base.row.clientData.C4Result = "198.51.100.1 电信, 198.51.100.2 联通";
  base.row.analysis.dnsCarriers = "电信,联通";
  base.row.analysis.exitCarrier = "电信";
  base.row.clientData.Routes = "default 192.168.1.1";

  struct Case {
    std::string name;
    void (*change)(ReportRow&);
    ReportChanges expected;
  };
  const Case cases[] = {
      {"nothing that is compared", [](ReportRow& r) { r.clientData.Routes = "other"; }, {}},
      {"public address",
       [](ReportRow& r) { r.clientData.PublicIP = "203.0.113.6"; },
       {.publicIp = true}},
      {"exit carrier", [](ReportRow& r) { r.analysis.exitCarrier = "移动"; }, {.publicIp = true}},
      {"outbound interface",
       [](ReportRow& r) { r.clientData.OutboundIF = "en1 10.0.0.2"; },
       {.outboundInterface = true}},
      {"DNS servers",
       [](ReportRow& r) { r.clientData.ConfiguredDNS = "223.5.5.5, 192.168.1.1"; },
       {.dnsServers = true}},
      {"probe answers",
       [](ReportRow& r) { r.clientData.C4Result = "198.51.100.1 电信, 198.51.100.3 联通"; },
       {.probeAnswers = true}},
      {"the same answers in another order",
       [](ReportRow& r) {
         // The answer text differs but the same entries, once sorted, compare equal, as do the
         // sorted carriers.
         r.clientData.C4Result = "198.51.100.2 联通, 198.51.100.1 电信";
         r.analysis.dnsCarriers = "联通,电信";
       },
       {}},
      {"answer carriers",
       [](ReportRow& r) { r.analysis.dnsCarriers = "电信"; },
       {.probeAnswers = true}},
      {"a flag", [](ReportRow& r) { r.analysis.noDns = true; }, {.flags = true}},
  };
  for (const auto& c : cases) {
    StoredReport newer = base;
    c.change(newer.row);
    // Newest first: `newer` is compared against `base`, and `base` is marked first.
    const std::vector<StoredReport> reports = {newer, base};
    const auto changes = changesSincePrevious(reports);
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_FALSE(changes[0].first) << c.name;
    EXPECT_EQ(changes[0].publicIp, c.expected.publicIp) << c.name;
    EXPECT_EQ(changes[0].outboundInterface, c.expected.outboundInterface) << c.name;
    EXPECT_EQ(changes[0].dnsServers, c.expected.dnsServers) << c.name;
    EXPECT_EQ(changes[0].probeAnswers, c.expected.probeAnswers) << c.name;
    EXPECT_EQ(changes[0].flags, c.expected.flags) << c.name;
    EXPECT_EQ(changes[0].any(), c.expected.any()) << c.name;
    EXPECT_TRUE(changes[1].first);
    EXPECT_FALSE(changes[1].any());
  }
  EXPECT_TRUE(changesSincePrevious({}).empty());
}

// Schools with i % 4 != 0 report under their name and under a space-prefixed form that matches the
// same school, giving 15000 reporting schools and 5000 missing. The 2000 "别的" names match nothing.
TEST(CoverageAtScale, TwentyThousandSchoolsInOnePass) {
  std::vector<RosterSchool> roster;
  std::vector<ReportedName> names;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "第" + std::to_string(i) + "学校";
    roster.push_back(
        {.id = i + 1, .name = name, .district = "区县" + std::to_string(i % 90), .code = ""});
    if (i % 4 != 0) {
      names.push_back(reported(name, 1, i + 1, "2026-03-02T00:00:00.000000Z"));
      names.push_back(reported(" " + name, 1, i + 30001, "2026-03-03T00:00:00.000000Z"));
    }
  }
  for (int i = 0; i < 2000; ++i) {
    names.push_back(
        reported("别的" + std::to_string(i), 1, 60000 + i, "2026-03-04T00:00:00.000000Z"));
  }
  const SchoolMatcher matcher(roster, {}, {});
  const auto start = std::chrono::steady_clock::now();
  const Coverage c = computeCoverage(roster, names, matcher, {.sinceAt = "2026-03-01"});
  const auto unmatched = unmatchedNames(names, matcher, 500, nullptr).total;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.total.schools, 20000);
  EXPECT_EQ(c.total.reported, 15000);
  EXPECT_EQ(c.missing.size(), 5000U);
  ASSERT_EQ(c.reported.size(), 15000U);
  EXPECT_EQ(c.reported.front()->reports, 2);
  // The newest report belongs to i = 19999, the last reporting i, under its second name with id i
  // + 30001. That school has 2 reports.
  EXPECT_EQ(c.reported.front()->latestId, 19999 + 30001);
  EXPECT_EQ(unmatched, 2000U);
  // The bound covers both the coverage computation and the unmatched count.
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace netcheck
