// The dashboard's queries, run against both stores: SQLite in a temporary folder and a throw-away
// PostgreSQL server started from the system's packages.
#include "collector/store/columns.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/collector/pg_cluster.h"
#include "testing/collector/stored_report.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

ReportRow row(const std::string& school, const std::string& receivedAt,
              const std::string& carriers) {
  ReportRow r = storedReport(school, receivedAt, carriers);
  r.analysis.probeFailed = carriers.empty();
  return r;
}

// The quarter hour of a UTC time, as the summary counts it.
std::int64_t quarterOf(int year, unsigned month, unsigned day, int hour, int minute) {
  using namespace std::chrono;
  const auto start =
      sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
      hours{hour} + minutes{minute};
  return duration_cast<seconds>(start.time_since_epoch()).count() / kQuarterSeconds;
}

class StoreReads : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    const auto found = testing::freshStoreLocation(GetParam(), "dashboard", dir_.path(), reason);
    if (!found) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    const std::string& location = *found;
    ASSERT_FALSE(location.empty());
    reports_ = openStore(location, error_);
    ASSERT_TRUE(reports_) << error_;
    // Ids come out in this order: 1..6.
    const std::vector<ReportRow> rows = {
        row("第一中学", "2024-02-28T23:59:59.999999Z", "电信"),
        row("第二中学", "2024-02-29T00:00:00.000000Z", "联通"),
        row("'); DROP TABLE reports; --", "2024-02-29T12:00:00.000000Z", "电信,联通"),
        row("100% 中学_a", "2024-03-01T00:00:00.000000Z", ""),
        row("第一中学", "2024-03-01T08:00:00.000000Z", "移动"),
        row("第一中学分校", "2024-03-02T08:00:00.000000Z", "电信"),
    };
    ASSERT_TRUE(reports_->insert(rows, ids_, error_)) << error_;
    store_ = reports_->openReader(error_);
    ASSERT_TRUE(store_) << error_;
  }

  std::vector<std::string> schools(const ReportFilter& filter, std::int64_t before = 0,
                                   std::size_t offset = 0, std::size_t limit = 100) {
    ReportPage page;
    EXPECT_TRUE(store_->findReports(filter, before, offset, limit, page, error_)) << error_;
    std::vector<std::string> out;
    for (const auto& r : page.rows) {
      out.push_back(r.row.clientData.School);
    }
    lastTotal_ = page.total;
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> reports_;
  std::unique_ptr<Store> store_;
  std::vector<std::int64_t> ids_;
  std::string error_;
  std::int64_t lastTotal_ = 0;
};

TEST_P(StoreReads, FiltersMatchByBoundValuesNeverBySplicedText) {
  using V = std::vector<std::string>;
  struct Case {
    ReportFilter filter;
    V expected;  // newest first
  };
  const std::vector<Case> cases = {
      {{},
       {"第一中学分校", "第一中学", "100% 中学_a", "'); DROP TABLE reports; --", "第二中学",
        "第一中学"}},
      {{.school = "第一"}, {"第一中学分校", "第一中学", "第一中学"}},
      // Metacharacters of SQL and of LIKE are plain text here.
      {{.school = "'); DROP TABLE reports; --"}, {"'); DROP TABLE reports; --"}},
      {{.school = "%"}, {"100% 中学_a"}},
      {{.school = "_"}, {"100% 中学_a"}},
      {{.school = "' OR '1'='1"}, {}},
      // A carrier matches as a whole word of the list, never as a part of one.
      {{.carrier = "联通"}, {"'); DROP TABLE reports; --", "第二中学"}},
      {{.carrier = "电"}, {}},
      {{.carrier = "电信,联通"}, {}},
      {{.flag = "probe_failed"}, {"100% 中学_a"}},
      // Days are whole UTC days, both ends included; 2024 is a leap year.
      {{.from = "2024-02-29", .to = "2024-02-29"}, {"'); DROP TABLE reports; --", "第二中学"}},
      {{.from = "2024-03-01"}, {"第一中学分校", "第一中学", "100% 中学_a"}},
      {{.to = "2024-02-28"}, {"第一中学"}},
      {{.school = "第一", .carrier = "电信", .to = "2024-03-01"}, {"第一中学"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schools(c.filter), c.expected)
        << "school=" << c.filter.school << " carrier=" << c.filter.carrier
        << " flag=" << c.filter.flag << " from=" << c.filter.from << " to=" << c.filter.to;
    EXPECT_EQ(lastTotal_, static_cast<std::int64_t>(c.expected.size()));
  }
  EXPECT_EQ(schools({}).size(), 6U);  // the table is still there
}

TEST_P(StoreReads, PagesAndKeysetBoundsSplitTheListWithoutOverlap) {
  EXPECT_EQ(schools({}, 0, 0, 2), (std::vector<std::string>{"第一中学分校", "第一中学"}));
  EXPECT_EQ(lastTotal_, 6);
  EXPECT_EQ(schools({}, 0, 4, 2), (std::vector<std::string>{"第二中学", "第一中学"}));
  EXPECT_TRUE(schools({}, 0, 6, 2).empty());
  EXPECT_EQ(lastTotal_, 6);
  // Below the id of the fourth report: the three before it.
  EXPECT_EQ(schools({.school = "中学"}, ids_[3], 0, 100),
            (std::vector<std::string>{"第二中学", "第一中学"}));
  // Filters that match most reports, a short page at a time: PostgreSQL walks the reports by id
  // for these rather than fetching every match.
  using V = std::vector<std::string>;
  EXPECT_EQ(schools({.school = "中学"}, 0, 0, 2), (V{"第一中学分校", "第一中学"}));
  EXPECT_EQ(lastTotal_, 5);
  EXPECT_EQ(schools({.school = "中学"}, 0, 2, 2), (V{"100% 中学_a", "第二中学"}));
  EXPECT_EQ(schools({.school = "中学"}, 0, 4, 2), (V{"第一中学"}));
  EXPECT_EQ(schools({.carrier = "电信"}, 0, 1, 1), (V{"'); DROP TABLE reports; --"}));
  EXPECT_EQ(lastTotal_, 3);
  EXPECT_EQ(schools({.school = "中学", .carrier = "电信"}, 0, 0, 1), (V{"第一中学分校"}));
  EXPECT_EQ(lastTotal_, 2);
}

TEST_P(StoreReads, ExportReadsEveryMatchingReportWithItsDetailsInBatches) {
  auto cursor = store_->openExport({.carrier = "电信"}, error_);
  ASSERT_TRUE(cursor) << error_;
  std::vector<std::int64_t> seen;
  std::vector<StoredReport> batch;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(cursor->next(2, batch, error_)) << error_;
    EXPECT_LE(batch.size(), 2U);
    for (const auto& report : batch) {
      seen.push_back(report.id);
      EXPECT_EQ(report.row.clientData.Routes, "routes\n");
      EXPECT_EQ(report.row.clientData.InterfacesInfo, "en0|192.168.1.2|192.168.1.1");
    }
    if (round == 0) {
      // A report committed once the export has begun is not part of it.
      std::vector<std::int64_t> later;
      ASSERT_TRUE(reports_->insert(
          std::vector<ReportRow>{row("后来", "2024-03-03T00:00:00.000000Z", "电信")}, later,
          error_))
          << error_;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{ids_[5], ids_[2], ids_[0]}));
  // The filter's values are bound here too.
  auto none = store_->openExport({.school = "x' OR '1'='1"}, error_);
  ASSERT_TRUE(none) << error_;
  ASSERT_TRUE(none->next(10, batch, error_)) << error_;
  EXPECT_TRUE(batch.empty());
}

TEST_P(StoreReads, ReportByIdKeepsEveryColumn) {
  StoredReport found;
  bool exists = false;
  ASSERT_TRUE(store_->getReport(ids_[2], found, exists, error_)) << error_;
  ASSERT_TRUE(exists);
  EXPECT_EQ(found.row.clientData.School, "'); DROP TABLE reports; --");
  EXPECT_EQ(found.row.receivedAt, "2024-02-29T12:00:00.000000Z");
  EXPECT_EQ(found.row.analysis.dnsCarriers, "电信,联通");
  ASSERT_TRUE(store_->getReport(ids_.back() + 100, found, exists, error_)) << error_;
  EXPECT_FALSE(exists);
}

TEST_P(StoreReads, SummaryCountsReportsSchoolsCarriersFlagsAndDays) {
  ReportSummary summary;
  ASSERT_TRUE(store_->summarize(summary, error_)) << error_;
  EXPECT_EQ(summary.reports, 6);
  EXPECT_EQ(summary.schools, 5);
  std::vector<std::pair<std::string, std::int64_t>> carriers;
  for (const auto& c : summary.perCarrier) {
    carriers.emplace_back(c.text, c.count);
  }
  EXPECT_EQ(carriers, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"电信", 3}, {"联通", 2}, {"", 1}, {"移动", 1}}));
  EXPECT_EQ(summary.perFlag[0], 1);  // probe_failed
  EXPECT_EQ(summary.perFlag[1], 0);
  // Per quarter hour (UTC), newest first.
  std::vector<std::pair<std::int64_t, std::int64_t>> quarters;
  for (const auto& q : summary.perQuarter) {
    quarters.emplace_back(q.quarter, q.count);
  }
  EXPECT_EQ(quarters, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {quarterOf(2024, 3, 2, 8, 0), 1},
                          {quarterOf(2024, 3, 1, 8, 0), 1},
                          {quarterOf(2024, 3, 1, 0, 0), 1},
                          {quarterOf(2024, 2, 29, 12, 0), 1},
                          {quarterOf(2024, 2, 29, 0, 0), 1},
                          {quarterOf(2024, 2, 28, 23, 45), 1}}));

  std::vector<std::string> words;
  ASSERT_TRUE(store_->carriers(words, error_)) << error_;
  EXPECT_EQ(words, (std::vector<std::string>{"电信", "联通", "移动"}));
}

TEST_P(StoreReads, LatestPerSchoolCountsEachSchoolOnce) {
  std::vector<SchoolLatest> latest;
  std::int64_t total = 0;
  ASSERT_TRUE(store_->latestPerSchool(0, 100, latest, total, error_)) << error_;
  EXPECT_EQ(total, 5);
  ASSERT_EQ(latest.size(), 5U);
  EXPECT_EQ(latest[0].latest.row.clientData.School, "第一中学分校");
  EXPECT_EQ(latest[1].latest.row.clientData.School, "第一中学");
  EXPECT_EQ(latest[1].latest.id, ids_[4]);
  EXPECT_EQ(latest[1].reports, 2);
  EXPECT_EQ(latest[1].firstAt, "2024-02-28T23:59:59.999999Z");
  EXPECT_EQ(latest[1].latest.row.analysis.dnsCarriers, "移动");

  // Pages split the same order without overlap.
  std::vector<SchoolLatest> second;
  ASSERT_TRUE(store_->latestPerSchool(2, 2, second, total, error_)) << error_;
  EXPECT_EQ(total, 5);
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[0].latest.id, latest[2].latest.id);
  EXPECT_EQ(second[1].latest.id, latest[3].latest.id);
  ASSERT_TRUE(store_->latestPerSchool(4, 2, second, total, error_)) << error_;
  EXPECT_EQ(second.size(), 1U);
}

// A district viewer's scope: exactly the listed names, whatever else the filter holds, in the page,
// its count, the export, the summary and the latest per school.
TEST_P(StoreReads, AScopeOfNamesNarrowsEveryRead) {
  using V = std::vector<std::string>;
  const V scope = {"第一中学", "100% 中学_a", "第一中学", "not reported"};
  struct Case {
    ReportFilter filter;
    V expected;  // newest first
  };
  const std::vector<Case> cases = {
      {{.withinSchools = scope}, {"第一中学", "100% 中学_a", "第一中学"}},
      {{.school = "第一", .withinSchools = scope}, {"第一中学", "第一中学"}},
      {{.carrier = "电信", .withinSchools = scope}, {"第一中学"}},
      {{.flag = "probe_failed", .withinSchools = scope}, {"100% 中学_a"}},
      {{.from = "2024-03-01", .withinSchools = scope}, {"第一中学", "100% 中学_a"}},
      {{.withinSchools = V{}}, {}},
      {{.school = "第一", .withinSchools = V{}}, {}},
      {{.withinSchools = V{"x' OR '1'='1"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schools(c.filter), c.expected)
        << "school=" << c.filter.school << " carrier=" << c.filter.carrier
        << " flag=" << c.filter.flag << " from=" << c.filter.from;
    EXPECT_EQ(lastTotal_, static_cast<std::int64_t>(c.expected.size()));
  }
  EXPECT_EQ(schools({.withinSchools = scope}, 0, 1, 1), (V{"100% 中学_a"}));
  EXPECT_EQ(lastTotal_, 3);

  auto cursor = store_->openExport({.withinSchools = scope}, error_);
  ASSERT_TRUE(cursor) << error_;
  std::vector<StoredReport> batch;
  ASSERT_TRUE(cursor->next(10, batch, error_)) << error_;
  std::vector<std::int64_t> exported;
  for (const auto& report : batch) {
    exported.push_back(report.id);
  }
  EXPECT_EQ(exported, (std::vector<std::int64_t>{ids_[4], ids_[3], ids_[0]}));

  ReportSummary summary;
  ASSERT_TRUE(store_->summarizeSchools(scope, summary, error_)) << error_;
  EXPECT_EQ(summary.reports, 3);
  EXPECT_EQ(summary.schools, 2);
  std::vector<std::pair<std::string, std::int64_t>> carriers;
  for (const auto& c : summary.perCarrier) {
    carriers.emplace_back(c.text, c.count);
  }
  EXPECT_EQ(carriers,
            (std::vector<std::pair<std::string, std::int64_t>>{{"", 1}, {"电信", 1}, {"移动", 1}}));
  EXPECT_EQ(summary.perFlag[0], 1);  // probe_failed
  std::vector<std::pair<std::int64_t, std::int64_t>> quarters;
  for (const auto& q : summary.perQuarter) {
    quarters.emplace_back(q.quarter, q.count);
  }
  EXPECT_EQ(quarters, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {quarterOf(2024, 3, 1, 8, 0), 1},
                          {quarterOf(2024, 3, 1, 0, 0), 1},
                          {quarterOf(2024, 2, 28, 23, 45), 1}}));
  std::vector<std::string> words;
  ASSERT_TRUE(store_->carriersOfSchools(scope, words, error_)) << error_;
  EXPECT_EQ(words, (V{"电信", "移动"}));
  ASSERT_TRUE(store_->summarizeSchools(V{}, summary, error_)) << error_;
  EXPECT_EQ(summary.reports, 0);
  EXPECT_TRUE(summary.perCarrier.empty());

  std::vector<SchoolLatest> latest;
  std::int64_t total = 0;
  ASSERT_TRUE(store_->latestOfSchools(scope, 0, 100, latest, total, error_)) << error_;
  EXPECT_EQ(total, 2);
  ASSERT_EQ(latest.size(), 2U);
  EXPECT_EQ(latest[0].latest.id, ids_[4]);
  EXPECT_EQ(latest[0].reports, 2);
  EXPECT_EQ(latest[1].latest.row.clientData.School, "100% 中学_a");
  ASSERT_TRUE(store_->latestOfSchools(scope, 1, 1, latest, total, error_)) << error_;
  ASSERT_EQ(latest.size(), 1U);
  EXPECT_EQ(latest[0].latest.id, ids_[3]);
  // More names than one statement takes is an error, not a silent cut.
  ReportPage page;
  EXPECT_FALSE(
      store_->findReports({.withinSchools = V(kMaxScopeNames + 1, "x")}, 0, 0, 1, page, error_));
}

TEST_P(StoreReads, SettingIsStoredOnceAndKept) {
  std::optional<std::string> value;
  ASSERT_TRUE(store_->getSetting("k'ey", value, error_)) << error_;
  EXPECT_FALSE(value);
  bool stored = false;
  ASSERT_TRUE(store_->putSettingIfAbsent("k'ey", "first", stored, error_)) << error_;
  EXPECT_TRUE(stored);
  auto other = reports_->openReader(error_);
  ASSERT_TRUE(other) << error_;
  ASSERT_TRUE(other->putSettingIfAbsent("k'ey", "second", stored, error_)) << error_;
  EXPECT_FALSE(stored);
  ASSERT_TRUE(store_->getSetting("k'ey", value, error_)) << error_;
  EXPECT_EQ(value, "first");
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreReads, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
