// Every schema version that collectors have made is kept in testdata/ as the SQL that builds such a
// database with the same three reports (vN.sqlite.sql, vN.postgresql.sql). This collector opens
// each: the upgrade runs in one transaction, after a copy of the SQLite file is written beside it,
// and keeps every report with its counts; a database newer than the collector is refused and left
// as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/store/schema.h"
#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/store_sql.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// The reports of every fixture, ids 1 to 3; report N comes from 192.0.2.N, its interfaces are
// "ifN" and its routes "routesN".
struct FixtureReport {
  const char* school;
  const char* receivedAt;
  const char* dnsCarriers;
  bool probeFailed;
  bool routesMissing;
};
constexpr FixtureReport kFixtureReports[] = {
    {"一中", "2024-03-01T08:00:00.000000Z", "电信", false, false},
    {"二中", "2024-03-02T08:00:00.000000Z", "电信,联通", true, false},
    {"一中", "2024-03-03T08:00:00.000000Z", "", false, true},
};

std::string fixtureSql(int version, const std::string& kind) {
  const auto sql = testing::storeFixtureSql(NETCHECK_STORE_TESTDATA, version, kind);
  EXPECT_FALSE(sql.empty()) << "no database of schema version " << version << " (" << kind << ")";
  return sql;
}

std::string sqlitePath(const std::string& location) {
  return location.substr(7);
}

// The names in `dir` of the copies written before an upgrade, in order.
std::vector<std::string> upgradeBackups(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".before-v") != std::string::npos) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh database of `kind` built from the fixture of `version`, then `extraSql`; nothing, with
// `error` set, when PostgreSQL cannot run (a missing prerequisite) or the fixture fails to load.
std::optional<std::string> fixtureDatabase(const std::string& kind, int version,
                                           const std::string& dir, const std::string& extraSql,
                                           std::string& error, bool& missingPostgres) {
  const auto location = testing::freshStoreLocation(kind, "upgrade", dir, error);
  missingPostgres = !location;
  if (!location || !testing::runStoreSql(*location, fixtureSql(version, kind) + extraSql, error)) {
    return std::nullopt;
  }
  return location;
}

void expectFixtureReports(Store& store) {
  for (std::size_t i = 0; i < std::size(kFixtureReports); ++i) {
    const auto& expected = kFixtureReports[i];
    const auto n = std::to_string(i + 1);
    StoredReport stored;
    bool found = false;
    std::string error;
    ASSERT_TRUE(store.getReport(static_cast<std::int64_t>(i) + 1, stored, found, error)) << error;
    ASSERT_TRUE(found) << "report " << n;
    const auto& row = stored.row;
    EXPECT_EQ(row.clientData.School, expected.school);
    EXPECT_EQ(row.receivedAt, expected.receivedAt);
    EXPECT_EQ(row.sourceIp, "192.0.2." + n);
    EXPECT_EQ(row.userAgent, "netcheck/0.1.0");
    EXPECT_EQ(row.clientData.LocalIP, "10.0.0." + n);
    EXPECT_EQ(row.clientData.InterfacesInfo, "if" + n);
    EXPECT_EQ(row.clientData.Routes, "routes" + n);
    EXPECT_EQ(row.clientData.C4Result, "c4");
    EXPECT_EQ(row.analysis.dnsCarriers, expected.dnsCarriers);
    EXPECT_EQ(row.analysis.exitCarrier, "电信");
    EXPECT_EQ(row.analysis.probeFailed, expected.probeFailed);
    EXPECT_EQ(row.analysis.routesMissing, expected.routesMissing);
    EXPECT_FALSE(row.analysis.noDns);
  }
}

// After the upgrade a new report is stored and counted with the fixture's three.
void expectCountsWithANewReport(Store& store) {
  std::string error;
  ReportRow row;
  row.clientData.School = "二中";
  row.receivedAt = "2024-03-04T08:00:00.000000Z";
  row.analysis.dnsCarriers = "联通";
  row.analysis.noDns = true;
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store.insert(std::span<const ReportRow>(&row, 1), ids, error)) << error;
  ASSERT_EQ(ids, std::vector<std::int64_t>{4});

  ReportSummary summary;
  ASSERT_TRUE(store.summarize(summary, error)) << error;
  EXPECT_EQ(summary.reports, 4);
  EXPECT_EQ(summary.schools, 2);
  EXPECT_EQ(summary.perFlag[0], 1);  // probe_failed
  EXPECT_EQ(summary.perFlag[1], 1);  // no_dns
  EXPECT_EQ(summary.perFlag[5], 1);  // routes_missing
  ASSERT_EQ(summary.perCarrier.size(), 3U);
  EXPECT_EQ(summary.perCarrier[0].text, "电信");
  EXPECT_EQ(summary.perCarrier[0].count, 2);
  EXPECT_EQ(summary.perCarrier[1].text, "联通");
  EXPECT_EQ(summary.perCarrier[1].count, 2);
  // One report a day at 08:00 UTC from 2024-03-01, whose quarter hour is 1709280000 / 900.
  std::vector<std::pair<std::int64_t, std::int64_t>> quarters;
  for (const auto& q : summary.perQuarter) {
    quarters.emplace_back(q.quarter, q.count);
  }
  constexpr std::int64_t kFirst = 1709280000 / kQuarterSeconds;
  constexpr std::int64_t kPerDay = 86400 / kQuarterSeconds;
  EXPECT_EQ(quarters, (std::vector<std::pair<std::int64_t, std::int64_t>>{{kFirst + 3 * kPerDay, 1},
                                                                          {kFirst + 2 * kPerDay, 1},
                                                                          {kFirst + kPerDay, 1},
                                                                          {kFirst, 1}}));

  std::vector<SchoolLatest> schools;
  std::int64_t total = 0;
  ASSERT_TRUE(store.latestPerSchool(0, 10, schools, total, error)) << error;
  EXPECT_EQ(total, 2);
  ASSERT_EQ(schools.size(), 2U);
  EXPECT_EQ(schools[0].latest.id, 4);
  EXPECT_EQ(schools[0].reports, 2);
  EXPECT_EQ(schools[1].latest.id, 3);
  EXPECT_EQ(schools[1].firstAt, "2024-03-01T08:00:00.000000Z");

  ReportPage page;
  ASSERT_TRUE(store.findReports({.carrier = "联通"}, 0, 0, 10, page, error)) << error;
  EXPECT_EQ(page.total, 2);
  ASSERT_TRUE(store.findReports({.school = "一"}, 0, 0, 10, page, error)) << error;
  EXPECT_EQ(page.total, 2);
  ASSERT_TRUE(store.findReports({.flag = "routes_missing"}, 0, 0, 10, page, error)) << error;
  EXPECT_EQ(page.total, 1);
}

// The roster: version 6's fixture holds 一中 (1) and 二中 (2), an alias to 一中, and had a third
// school (3) that a later import removed; older versions upgrade to an empty roster. Either way
// an import keeps the ids of schools still listed and never gives an id twice.
void expectRosterKeptAndUsable(Store& store, int version) {
  std::string error;
  std::vector<RosterSchool> roster;
  std::vector<SchoolAlias> aliases;
  ASSERT_TRUE(store.listRoster(roster, error)) << error;
  ASSERT_TRUE(store.listAliases(aliases, error)) << error;
  const bool hasRoster = version >= 6;
  ASSERT_EQ(roster.size(), hasRoster ? 2U : 0U);
  ASSERT_EQ(aliases.size(), hasRoster ? 1U : 0U);
  if (hasRoster) {
    EXPECT_EQ(roster[0].id, 1);
    EXPECT_EQ(roster[0].name, "一中");
    EXPECT_EQ(roster[0].district, "东区");
    EXPECT_EQ(roster[0].code, "A001");
    EXPECT_EQ(roster[1].id, 2);
    EXPECT_EQ(roster[1].name, "二中");
    EXPECT_EQ(aliases[0].nameKey, "第一中学");
    EXPECT_EQ(aliases[0].schoolId, 1);
  }
  std::vector<RosterSchool> next = {{.name = "二中", .district = "东区", .code = "B002"},
                                    {.name = "四中", .district = "西区", .code = ""}};
  ASSERT_TRUE(store.replaceRoster(next, error)) << error;
  EXPECT_EQ(next[0].id, hasRoster ? 2 : 1);
  EXPECT_EQ(next[1].id, hasRoster ? 4 : 2);
  ASSERT_TRUE(store.putAlias({"四中本部", next[1].id}, error)) << error;
  ASSERT_TRUE(store.listAliases(aliases, error)) << error;
  ASSERT_EQ(aliases.size(), 1U);  // the alias to 一中 went with it
  EXPECT_EQ(aliases[0].nameKey, "四中本部");
}

class StoreUpgrade : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(StoreUpgrade, KeepsEveryReportAndItsCountsAfterACopyOfTheOlderFile) {
  const auto& [kind, version] = GetParam();
  testing::TempDir dir;
  std::string error;
  bool missingPostgres = false;
  const auto location = fixtureDatabase(kind, version, dir.path(), "", error, missingPostgres);
  if (missingPostgres) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << error;
  }
  ASSERT_TRUE(location) << error;

  auto store = openStore(*location, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->schemaVersion(), latestSchemaVersion());
  expectFixtureReports(*store);
  // Each report is stored once: the raw body is gone with its column.
  EXPECT_EQ(testing::storeScalar(*location, "SELECT COUNT(raw_body) FROM report_details"),
            std::nullopt);
  if (version >= 2) {
    // The administrator's password is the account "admin"'s, and only there.
    std::optional<Account> admin;
    ASSERT_TRUE(store->getAccount("admin", admin, error)) << error;
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->passwordHash, "hash-v" + std::to_string(version));
    EXPECT_EQ(admin->role, AccountRole::kAdministrator);
    EXPECT_FALSE(admin->disabled);
    EXPECT_FALSE(admin->mustChangePassword);
    std::optional<std::string> hash;
    ASSERT_TRUE(store->getSetting("admin_password_hash", hash, error)) << error;
    EXPECT_FALSE(hash);
  }

  if (kind == "sqlite") {
    const std::string backup = sqlitePath(*location) + ".before-v" + std::to_string(version);
    if (version == latestSchemaVersion()) {
      EXPECT_TRUE(upgradeBackups(dir.path()).empty()) << "a copy though nothing was upgraded";
    } else {
      EXPECT_EQ(upgradeBackups(dir.path()),
                std::vector<std::string>{std::filesystem::path(backup).filename().string()});
      // The copy is the database as it was, at its own version.
      EXPECT_EQ(
          testing::storeScalar("sqlite:" + backup, "SELECT MAX(version) FROM schema_migrations"),
          version);
      EXPECT_EQ(testing::storeScalar("sqlite:" + backup, "SELECT COUNT(*) FROM reports"), 3);
    }
  }
  expectCountsWithANewReport(*store);
  expectRosterKeptAndUsable(*store, version);
}

INSTANTIATE_TEST_SUITE_P(EveryVersion, StoreUpgrade,
                         ::testing::Combine(::testing::Values("sqlite", "postgresql"),
                                            ::testing::Range(1, latestSchemaVersion() + 1)),
                         [](const auto& param) {
                           return std::get<0>(param.param) + "_v" +
                                  std::to_string(std::get<1>(param.param));
                         });

class StoreUpgradeRefusal : public ::testing::TestWithParam<std::string> {};

// Version 4 makes quarter_stats: a table of that name already there fails its step, after the
// steps before it have run in the same transaction.
TEST_P(StoreUpgradeRefusal, FailedStepLeavesTheDatabaseAtItsVersion) {
  const std::string kind = GetParam();
  testing::TempDir dir;
  std::string error;
  bool missingPostgres = false;
  const auto location = fixtureDatabase(
      kind, 2, dir.path(), "CREATE TABLE quarter_stats (quarter INTEGER);", error, missingPostgres);
  if (missingPostgres) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << error;
  }
  ASSERT_TRUE(location) << error;
  // The copy from an earlier upgrade of this version, undone since, is kept whatever happens.
  const std::string earlierCopy = sqlitePath(*location) + ".before-v2";
  if (kind == "sqlite") {
    std::ofstream(earlierCopy) << "an earlier copy";
  }

  EXPECT_FALSE(openStore(*location, error));
  EXPECT_NE(error.find("schema migration 4"), std::string::npos) << error;
  EXPECT_NE(error.find("left at version 2"), std::string::npos) << error;
  EXPECT_EQ(testing::storeScalar(*location, "SELECT MAX(version) FROM schema_migrations"), 2);
  EXPECT_EQ(testing::storeScalar(*location, "SELECT COUNT(*) FROM reports WHERE raw_body <> ''"),
            3);
  EXPECT_EQ(testing::storeScalar(*location, "SELECT COUNT(*) FROM report_details"), std::nullopt)
      << "version 3's table outlived the failed upgrade";
  if (kind == "sqlite") {
    EXPECT_EQ(upgradeBackups(dir.path()), std::vector<std::string>{"reports.db.before-v2"})
        << "the copy of a failed upgrade stayed";
  }

  // Once the obstacle is gone the upgrade goes through, its copy beside the earlier one.
  ASSERT_TRUE(testing::runStoreSql(*location, "DROP TABLE quarter_stats;", error)) << error;
  auto store = openStore(*location, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->schemaVersion(), latestSchemaVersion());
  expectFixtureReports(*store);
  if (kind == "sqlite") {
    EXPECT_EQ(upgradeBackups(dir.path()),
              (std::vector<std::string>{"reports.db.before-v2", "reports.db.before-v2.2"}));
    EXPECT_EQ(fileContent(earlierCopy), "an earlier copy");
    EXPECT_EQ(testing::storeScalar(*location + ".before-v2.2", "SELECT COUNT(*) FROM reports"), 3);
  }
}

TEST_P(StoreUpgradeRefusal, NewerDatabaseIsRefusedAndLeftAsItWas) {
  const std::string kind = GetParam();
  const int newer = latestSchemaVersion() + 1;
  testing::TempDir dir;
  std::string error;
  bool missingPostgres = false;
  const auto location =
      fixtureDatabase(kind, latestSchemaVersion(), dir.path(),
                      "INSERT INTO schema_migrations (version, applied_at) VALUES (" +
                          std::to_string(newer) + ", '2030-01-01T00:00:00.000000Z');",
                      error, missingPostgres);
  if (missingPostgres) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << error;
  }
  ASSERT_TRUE(location) << error;
  const bool sqlite = kind == "sqlite";
  const std::string before = sqlite ? fileContent(sqlitePath(*location)) : "";
  const char* const kTables = "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'";
  const auto tablesBefore = sqlite ? std::nullopt : testing::storeScalar(*location, kTables);

  EXPECT_FALSE(openStore(*location, error));
  EXPECT_NE(error.find("schema version " + std::to_string(newer)), std::string::npos) << error;
  EXPECT_NE(error.find("version " + std::to_string(latestSchemaVersion()) + " that this"),
            std::string::npos)
      << error;
  EXPECT_EQ(testing::storeScalar(*location, "SELECT MAX(version) FROM schema_migrations"), newer);
  EXPECT_EQ(testing::storeScalar(*location, "SELECT COUNT(*) FROM reports"), 3);
  if (sqlite) {
    EXPECT_TRUE(fileContent(sqlitePath(*location)) == before) << "the file changed";
    EXPECT_TRUE(upgradeBackups(dir.path()).empty());
  } else {
    EXPECT_EQ(testing::storeScalar(*location, kTables), tablesBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreUpgradeRefusal, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
