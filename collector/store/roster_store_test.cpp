// The roster, its aliases and the reads of the coverage and history pages, against both stores:
// SQLite in a temporary folder and a throw-away PostgreSQL server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/stored_report.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// (id, name, district, code) of each school, for comparing whole rosters.
using SchoolTuple = std::tuple<std::int64_t, std::string, std::string, std::string>;
std::vector<SchoolTuple> tuples(const std::vector<RosterSchool>& schools) {
  std::vector<SchoolTuple> out;
  for (const auto& s : schools) {
    out.emplace_back(s.id, s.name, s.district, s.code);
  }
  return out;
}

class RosterStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    const auto location = testing::freshStoreLocation(GetParam(), "roster", dir_.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    ASSERT_FALSE(location->empty());
    writer_ = openStore(*location, error_);
    ASSERT_TRUE(writer_) << error_;
    // The dashboard's connection, as the pages use it.
    store_ = writer_->openReader(error_);
    ASSERT_TRUE(store_) << error_;
  }

  std::vector<RosterSchool> roster() {
    std::vector<RosterSchool> out;
    EXPECT_TRUE(store_->listRoster(out, error_)) << error_;
    return out;
  }

  std::vector<std::pair<std::string, std::int64_t>> aliases() {
    std::vector<SchoolAlias> list;
    EXPECT_TRUE(store_->listAliases(list, error_)) << error_;
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& a : list) {
      out.emplace_back(a.nameKey, a.schoolId);
    }
    return out;
  }

  std::vector<std::int64_t> insert(const std::vector<ReportRow>& rows) {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(writer_->insert(rows, ids, error_)) << error_;
    return ids;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> writer_;
  std::unique_ptr<Store> store_;
  std::string error_;
};

TEST_P(RosterStore, ReplaceKeepsTheIdsOfSchoolsStillListedAndNeverGivesAnIdTwice) {
  std::vector<RosterSchool> first = {{.name = "一中", .district = "东区", .code = "A1"},
                                     {.name = "二中", .district = "东区", .code = ""},
                                     {.name = "三中", .district = "西区", .code = "C3"}};
  ASSERT_TRUE(store_->replaceRoster(first, error_)) << error_;
  EXPECT_GT(first[0].id, 0);
  EXPECT_LT(first[0].id, first[1].id);  // new schools are numbered in the list's order
  EXPECT_LT(first[1].id, first[2].id);
  EXPECT_EQ(tuples(roster()), tuples(first));

  // 三中 is dropped; 二中 gets a code; 二中 of 西区 is another school than 二中 of 东区.
  std::vector<RosterSchool> second = {{.name = "二中", .district = "西区", .code = "W2"},
                                      {.name = "二中", .district = "东区", .code = "B2"},
                                      {.name = "一中", .district = "东区", .code = "A1"}};
  ASSERT_TRUE(store_->replaceRoster(second, error_)) << error_;
  EXPECT_EQ(second[1].id, first[1].id);
  EXPECT_EQ(second[2].id, first[0].id);
  EXPECT_GT(second[0].id, first[2].id) << "the dropped school's id was given again";
  EXPECT_EQ(tuples(roster()), (std::vector<SchoolTuple>{{first[0].id, "一中", "东区", "A1"},
                                                        {first[1].id, "二中", "东区", "B2"},
                                                        {second[0].id, "二中", "西区", "W2"}}));

  // Emptied and filled again: the highest id ever given is not given again either.
  std::vector<RosterSchool> none;
  ASSERT_TRUE(store_->replaceRoster(none, error_)) << error_;
  EXPECT_TRUE(roster().empty());
  std::vector<RosterSchool> again = {{.name = "三中", .district = "西区", .code = "C3"}};
  ASSERT_TRUE(store_->replaceRoster(again, error_)) << error_;
  EXPECT_GT(again[0].id, second[0].id);
  EXPECT_EQ(tuples(roster()), tuples(again));
}

TEST_P(RosterStore, ARefusedRosterLeavesTheOneBeforeAsItWas) {
  std::vector<RosterSchool> kept = {{.name = "一中", .district = "东区", .code = "A1"}};
  ASSERT_TRUE(store_->replaceRoster(kept, error_)) << error_;
  const auto before = roster();

  std::vector<RosterSchool> twice = {{.name = "新校", .district = "北区", .code = ""},
                                     {.name = "一中", .district = "东区", .code = "X"},
                                     {.name = "一中", .district = "东区", .code = "Y"}};
  EXPECT_FALSE(store_->replaceRoster(twice, error_));
  EXPECT_NE(error_.find("twice"), std::string::npos) << error_;
  EXPECT_EQ(twice[0].id, 0);  // no id written back

  // PostgreSQL refuses text that is not UTF-8 while the list is staged, past its first statement:
  // the transaction is undone whole. SQLite keeps the bytes as they are.
  const bool refuses = GetParam() == "postgresql";
  std::vector<RosterSchool> large;
  for (int i = 0; i < 450; ++i) {
    large.push_back({.name = "学校" + std::to_string(i), .district = "南区", .code = ""});
  }
  large[420].name = "bad \xff\xfe name";
  large.push_back(kept[0]);
  large.back().id = 0;
  EXPECT_EQ(store_->replaceRoster(large, error_), !refuses) << error_;
  if (refuses) {
    EXPECT_EQ(tuples(roster()), tuples(before));
    EXPECT_EQ(large[0].id, 0);
  } else {
    EXPECT_EQ(roster().size(), 451U);
    EXPECT_EQ(large.back().id, kept[0].id);
    EXPECT_EQ(roster()[421].name, "bad \xff\xfe name");  // after the kept school, in list order
  }

  // The connection is fit for the next import (nothing of the failed one is left on it).
  ASSERT_TRUE(store_->replaceRoster(kept, error_)) << error_;
  EXPECT_EQ(tuples(roster()), tuples(before));
}

TEST_P(RosterStore, ADroppedSchoolLosesItsAliasesAndTheOthersKeepTheirs) {
  std::vector<RosterSchool> schools = {{.name = "一中", .district = "东区", .code = ""},
                                       {.name = "二中", .district = "东区", .code = ""}};
  ASSERT_TRUE(store_->replaceRoster(schools, error_)) << error_;
  ASSERT_TRUE(store_->putAlias({"第一中学", schools[0].id}, error_)) << error_;
  ASSERT_TRUE(store_->putAlias({"一中本部", schools[0].id}, error_)) << error_;
  ASSERT_TRUE(store_->putAlias({"第二中学", schools[1].id}, error_)) << error_;

  std::vector<RosterSchool> without = {schools[1]};
  ASSERT_TRUE(store_->replaceRoster(without, error_)) << error_;
  EXPECT_EQ(aliases(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"第二中学", schools[1].id}}));
}

TEST_P(RosterStore, PutAliasReplacesAnEarlierOneAndRefusesAnUnknownSchool) {
  std::vector<RosterSchool> schools = {{.name = "一中", .district = "东区", .code = ""},
                                       {.name = "二中", .district = "东区", .code = ""}};
  ASSERT_TRUE(store_->replaceRoster(schools, error_)) << error_;
  const std::string key = "O'Brien \"中学\" \\ $1 ? %_";
  ASSERT_TRUE(store_->putAlias({key, schools[0].id}, error_)) << error_;
  ASSERT_TRUE(store_->putAlias({key, schools[1].id}, error_)) << error_;
  EXPECT_EQ(aliases(), (std::vector<std::pair<std::string, std::int64_t>>{{key, schools[1].id}}));

  for (const std::int64_t unknown : {std::int64_t{0}, schools[1].id + 1, std::int64_t{-1}}) {
    error_.clear();
    EXPECT_FALSE(store_->putAlias({key, unknown}, error_)) << unknown;
    EXPECT_NE(error_.find("no roster school has the id " + std::to_string(unknown)),
              std::string::npos)
        << error_;
    EXPECT_FALSE(store_->putAlias({"新名字", unknown}, error_)) << unknown;
  }
  EXPECT_EQ(aliases(), (std::vector<std::pair<std::string, std::int64_t>>{{key, schools[1].id}}));
}

// The dashboard's connection keeps the roster it read while no import or assignment has been made
// since; one made on another connection (another instance, the command line) is seen at once,
// even one that changes only a code, which leaves the count and the ids as they were.
TEST_P(RosterStore, AChangeMadeOnAnotherConnectionIsReadAtOnce) {
  std::vector<RosterSchool> schools = {{.name = "一中", .district = "东区", .code = "001"},
                                       {.name = "二中", .district = "东区", .code = ""}};
  ASSERT_TRUE(writer_->replaceRoster(schools, error_)) << error_;
  EXPECT_EQ(tuples(roster()), tuples(schools));
  EXPECT_TRUE(aliases().empty());

  schools[0].code = "002";
  ASSERT_TRUE(writer_->replaceRoster(schools, error_)) << error_;
  EXPECT_EQ(tuples(roster()), tuples(schools));

  ASSERT_TRUE(writer_->putAlias({"第一中学", schools[0].id}, error_)) << error_;
  EXPECT_EQ(aliases(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"第一中学", schools[0].id}}));
  ASSERT_TRUE(writer_->putAlias({"第一中学", schools[1].id}, error_)) << error_;
  EXPECT_EQ(aliases(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"第一中学", schools[1].id}}));

  // A refused assignment changes nothing, the version included.
  EXPECT_FALSE(writer_->putAlias({"新名字", schools[1].id + 100}, error_));
  EXPECT_EQ(aliases(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"第一中学", schools[1].id}}));
}

TEST_P(RosterStore, ReportedNamesCountEachNameWithItsFirstTimeAndItsLatestReportsFlags) {
  ReportedNames held;
  ASSERT_TRUE(store_->reportedNames(held, error_)) << error_;
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->empty());

  // 一中's second report was received before its first (a clock put right in between); its
  // latest report is the one stored last.
  std::vector<ReportRow> rows = {storedReport("一中", "2024-03-02T08:00:00.000000Z"),
                                 storedReport("二中", "2024-03-03T09:30:00.250000Z"),
                                 storedReport("一中", "2024-03-01T07:00:00.000001Z"),
                                 storedReport("一中", "2024-03-04T10:00:00.000000Z")};
  rows[1].analysis.probeFailed = true;
  rows[2].analysis.noDns = true;
  rows[3].analysis.routesMissing = true;
  rows[3].analysis.dnsCarrierMismatch = true;
  const auto ids = insert(rows);
  ASSERT_EQ(ids.size(), 4U);

  ASSERT_TRUE(store_->reportedNames(held, error_)) << error_;
  const auto& names = *held;
  ASSERT_EQ(names.size(), 2U);
  const auto& first = names[0];  // the latest seen first
  EXPECT_EQ(first.school, "一中");
  EXPECT_EQ(first.reports, 3);
  EXPECT_EQ(first.firstAt, "2024-03-01T07:00:00.000001Z");
  EXPECT_EQ(first.latestId, ids[3]);
  EXPECT_EQ(first.latestAt, "2024-03-04T10:00:00.000000Z");
  std::array<bool, kReportFlags.size()> flags{};
  for (std::size_t i = 0; i < kReportFlags.size(); ++i) {
    flags[i] = rows[3].analysis.*kReportFlags[i].member;
  }
  EXPECT_EQ(first.latestFlags, flags);
  const auto& second = names[1];
  EXPECT_EQ(second.school, "二中");
  EXPECT_EQ(second.reports, 1);
  EXPECT_EQ(second.firstAt, "2024-03-03T09:30:00.250000Z");
  EXPECT_EQ(second.latestAt, second.firstAt);
  EXPECT_EQ(second.latestId, ids[1]);
  EXPECT_TRUE(second.latestFlags[0]);  // probe_failed
  EXPECT_EQ(std::count(second.latestFlags.begin(), second.latestFlags.end(), true), 1);
}

// Every field of each name, in the list's order, for comparing whole lists.
using NameTuple = std::tuple<std::string, std::int64_t, std::string, std::int64_t, std::string,
                             std::array<bool, kReportFlags.size()>>;
std::vector<NameTuple> nameTuples(const std::vector<ReportedName>& names) {
  std::vector<NameTuple> out;
  for (const auto& n : names) {
    out.emplace_back(n.school, n.reports, n.firstAt, n.latestId, n.latestAt, n.latestFlags);
  }
  return out;
}

// The store keeps the names between calls and reads only what changed: after each change, on
// whichever connection it was made, its answer is a fresh store's. Retention changes names without
// a newer report, which only the count of all reports reveals.
TEST_P(RosterStore, ReportedNamesKeptBetweenCallsFollowEveryChangeToTheReports) {
  const auto day = [](int d) { return "2024-03-0" + std::to_string(d) + "T08:00:00.000000Z"; };
  // 二中's latest report was received before its first (a clock put right in between).
  std::vector<ReportRow> seed = {storedReport("一中", day(1)), storedReport("二中", day(3)),
                                 storedReport("三中", day(1)), storedReport("二中", day(1)),
                                 storedReport("一中", day(2)), storedReport("四中", day(4))};
  seed[3].analysis.noDns = true;
  ASSERT_EQ(insert(seed).size(), seed.size());

  const auto check = [&](const char* step, const std::vector<std::string>& schools) {
    SCOPED_TRACE(step);
    ReportedNames kept;
    ASSERT_TRUE(store_->reportedNames(kept, error_)) << error_;
    auto fresh = writer_->openReader(error_);
    ASSERT_TRUE(fresh) << error_;
    ReportedNames read;
    ASSERT_TRUE(fresh->reportedNames(read, error_)) << error_;
    EXPECT_EQ(nameTuples(*kept), nameTuples(*read));
    std::vector<std::string> order;
    for (const auto& name : *kept) {
      order.push_back(name.school);
    }
    EXPECT_EQ(order, schools);
  };
  check("first call", {"四中", "一中", "二中", "三中"});
  // A list given out stays as it was while the store takes in newer names.
  ReportedNames held;
  ASSERT_TRUE(store_->reportedNames(held, error_)) << error_;
  const auto heldBefore = nameTuples(*held);

  // New reports for a name held and a new name, through the store itself.
  std::vector<std::int64_t> ids;
  std::vector<ReportRow> more = {storedReport("一中", day(5)), storedReport("五中", day(5))};
  more[0].analysis.routesMissing = true;
  ASSERT_TRUE(store_->insert(more, ids, error_)) << error_;
  check("new reports", {"五中", "一中", "四中", "二中", "三中"});
  EXPECT_EQ(nameTuples(*held), heldBefore);
  held.reset();

  // Retention on its own connection removes 一中's oldest report, 二中's latest and all of 三中's;
  // the one newer report (四中's) is not what changed them.
  std::size_t deleted = 0;
  ASSERT_TRUE(writer_->deleteReportsBefore(day(2), 100, deleted, error_)) << error_;
  EXPECT_EQ(deleted, 3U);
  insert({storedReport("四中", day(6))});
  check("retention", {"四中", "五中", "一中", "二中"});
  deleted = 0;
  ASSERT_TRUE(writer_->deleteReportsBefore(day(4), 100, deleted, error_)) << error_;
  EXPECT_EQ(deleted, 2U);
  check("retention alone", {"四中", "五中", "一中"});

  // Reports through another connection, for a name retention emptied and for one held.
  insert(
      {storedReport("二中", day(7)), storedReport("五中", day(7)), storedReport("二中", day(6))});
  check("another connection", {"二中", "五中", "四中", "一中"});
}

TEST_P(RosterStore, ReportsOfSchoolsAreTheNamedOnesNewestFirstUpToTheLimit) {
  const std::vector<std::string> odd = {"O'Brien \"中学\"", "'); DROP TABLE reports; --",
                                        "$1 ? :a \\ % _ \t\n\u2028 😀", "一中"};
  std::vector<ReportRow> rows;
  for (int round = 0; round < 2; ++round) {
    for (const auto& name : odd) {
      rows.push_back(
          storedReport(name, "2024-03-0" + std::to_string(round + 1) + "T08:00:00.000000Z"));
    }
    rows.push_back(
        storedReport("一中分校", "2024-03-05T08:00:00.000000Z"));  // a name not asked for
    rows.push_back(storedReport("%", "2024-03-05T08:00:00.000000Z"));
  }
  const auto ids = insert(rows);
  ASSERT_EQ(ids.size(), 12U);
  const auto schoolsOf = [](const std::vector<StoredReport>& reports) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& r : reports) {
      out.emplace_back(r.id, r.row.clientData.School);
    }
    return out;
  };
  std::vector<std::pair<std::int64_t, std::string>> expected;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (std::find(odd.begin(), odd.end(), rows[i].clientData.School) != odd.end()) {
      expected.emplace_back(ids[i], rows[i].clientData.School);
    }
  }
  ASSERT_EQ(expected.size(), 8U);

  // A long list, the names asked for scattered through it and one of them twice: every query of
  // it is answered, and the newest are taken across all of them.
  // The other names begin with every printable ASCII character, so that however the list is
  // ordered or cut, the names asked for fall apart.
  std::vector<std::string> names;
  for (int i = 0; i < 1900; ++i) {
    names.push_back(std::string(1, static_cast<char>(' ' + i % 95)) + "未报学校" +
                    std::to_string(i));
    if (i % 400 == 0) {
      names.push_back(odd[static_cast<std::size_t>(i / 400) % odd.size()]);
    }
  }
  names.push_back(odd[0]);
  std::vector<StoredReport> found;
  ASSERT_TRUE(store_->reportsOfSchools(names, 100, found, error_)) << error_;
  EXPECT_EQ(schoolsOf(found), expected);
  ASSERT_TRUE(store_->reportsOfSchools(names, 3, found, error_)) << error_;
  EXPECT_EQ(schoolsOf(found), decltype(expected)(expected.begin(), expected.begin() + 3));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].row.clientData.C4Result, "218.0.0.189 (电信)");
  EXPECT_EQ(found[0].row.analysis.dnsCarriers, "电信");

  const std::vector<std::string> one = {odd[1]};
  ASSERT_TRUE(store_->reportsOfSchools(one, 100, found, error_)) << error_;
  EXPECT_EQ(schoolsOf(found), (decltype(expected){{ids[7], odd[1]}, {ids[1], odd[1]}}));
  ASSERT_TRUE(store_->reportsOfSchools(one, 0, found, error_)) << error_;
  EXPECT_TRUE(found.empty());
  ASSERT_TRUE(store_->reportsOfSchools({}, 100, found, error_)) << error_;
  EXPECT_TRUE(found.empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, RosterStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
