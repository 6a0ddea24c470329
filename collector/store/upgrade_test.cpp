// A database made by the collector before the summary tables (schema version 2) is brought up to
// date in place, through the per-day counts (version 3) and the per-quarter-hour counts (version 4)
// to the reports without their raw body (version 5): its reports keep every other column and the
// counts include them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "collector/store/db_handles.h"
#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

// The tables as version 2 left them, with three reports of two schools.
std::string versionTwoSql(bool pg) {
  const std::string text = " TEXT NOT NULL";
  const std::string flag = pg ? " BOOLEAN NOT NULL" : " INTEGER NOT NULL";
  std::string sql = std::string("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, ") +
                    (pg ? "applied_at TIMESTAMPTZ NOT NULL DEFAULT now());"
                          "INSERT INTO schema_migrations VALUES (1, now()), (2, now());"
                        : "applied_at TEXT NOT NULL);"
                          "INSERT INTO schema_migrations VALUES (1, 'x'), (2, 'x');") +
                    "CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);" +
                    "CREATE TABLE reports (id " +
                    (pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, received_at "
                          "TIMESTAMPTZ NOT NULL"
                        : "INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL");
  for (std::size_t i = 1; i < kReportTextColumns.size(); ++i) {
    sql += ", " + std::string(kReportTextColumns[i]) + text;
  }
  sql += ", raw_body" + text;
  for (auto name : kReportFlagColumns) {
    sql += ", " + std::string(name) + flag;
  }
  sql += ");";
  const char* yes = pg ? "true" : "1";
  const char* no = pg ? "false" : "0";
  const std::pair<const char*, const char*> rows[] = {
      {"一中", "电信"}, {"二中", "电信,联通"}, {"一中", ""}};
  int n = 0;
  for (const auto& [school, carriers] : rows) {
    ++n;
    sql += std::string(
               "INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, "
               "public_ip, configured_dns, interfaces_info, routes, outbound_if, "
               "c4_result, raw_body, dns_carriers, exit_carrier") +
           ", probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, "
           "routes_missing, dns_carrier_mismatch) VALUES ('2024-03-0" +
           std::to_string(n) + "T08:00:00.000000Z', 'ip', 'ua', '" + school +
           "', 'l', 'p', 'd', 'if" + std::to_string(n) + "', 'routes" + std::to_string(n) +
           "', 'o', 'c4', 'body" + std::to_string(n) + "', '" + carriers + "', '', " +
           (n == 2 ? yes : no) + ", " + no + ", " + no + ", " + no + ", " + no + ", " + no + ", " +
           no + ");";
  }
  return sql;
}

bool runSql(const std::string& location, const std::string& sql, std::string& error) {
  if (location.starts_with("sqlite:")) {
    sqlite3* raw = nullptr;
    sqlite3_open(location.substr(7).c_str(), &raw);
    db::SqliteDb db(raw);
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : "sqlite3_exec failed";
      sqlite3_free(message);
      return false;
    }
    return true;
  }
  db::PgConn conn(PQconnectdb(location.c_str()));
  db::PgResult result(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    error = PQerrorMessage(conn.get());
    return false;
  }
  return true;
}

class StoreUpgrade : public ::testing::TestWithParam<std::string> {};

TEST_P(StoreUpgrade, VersionTwoDatabaseUpgradesInPlaceWithItsCounts) {
  testing::TempDir dir;
  std::string error;
  const auto location = testing::freshStoreLocation(GetParam(), "upgrade", dir.path(), error);
  if (!location) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << error;
  }
  ASSERT_TRUE(runSql(*location, versionTwoSql(GetParam() == "postgresql"), error)) << error;

  auto store = openStore(*location, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->schemaVersion(), 5);

  StoredReport second;
  bool found = false;
  ASSERT_TRUE(store->getReport(2, second, found, error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(second.row.clientData.InterfacesInfo, "if2");
  EXPECT_EQ(second.row.clientData.Routes, "routes2");
  EXPECT_EQ(second.row.receivedAt, "2024-03-02T08:00:00.000000Z");
  std::string gone;
  EXPECT_FALSE(runSql(*location, "UPDATE report_details SET raw_body = ''", gone));
  EXPECT_NE(gone.find("raw_body"), std::string::npos) << gone;

  // A report added after the upgrade is counted with the old ones.
  ReportRow row;
  row.clientData.School = "二中";
  row.receivedAt = "2024-03-04T08:00:00.000000Z";
  row.analysis.dnsCarriers = "联通";
  row.analysis.noDns = true;
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store->insert(std::span<const ReportRow>(&row, 1), ids, error)) << error;

  ReportSummary summary;
  ASSERT_TRUE(store->summarize(summary, error)) << error;
  EXPECT_EQ(summary.reports, 4);
  EXPECT_EQ(summary.schools, 2);
  EXPECT_EQ(summary.perFlag[0], 1);  // probe_failed
  EXPECT_EQ(summary.perFlag[1], 1);  // no_dns
  ASSERT_EQ(summary.perCarrier.size(), 3U);
  EXPECT_EQ(summary.perCarrier[0].text, "电信");
  EXPECT_EQ(summary.perCarrier[0].count, 2);
  EXPECT_EQ(summary.perCarrier[1].text, "联通");
  EXPECT_EQ(summary.perCarrier[1].count, 2);
  // 2024-03-01T08:00:00Z is quarter hour 1709280000 / 900; one report a day at 08:00 UTC, the
  // one added after the upgrade counted by the new trigger.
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
  ASSERT_TRUE(store->latestPerSchool(0, 10, schools, total, error)) << error;
  EXPECT_EQ(total, 2);
  ASSERT_EQ(schools.size(), 2U);
  EXPECT_EQ(schools[0].latest.id, ids.at(0));
  EXPECT_EQ(schools[0].reports, 2);
  EXPECT_EQ(schools[1].latest.id, 3);
  EXPECT_EQ(schools[1].firstAt, "2024-03-01T08:00:00.000000Z");

  ReportPage page;
  ASSERT_TRUE(store->findReports({.carrier = "联通"}, 0, 0, 10, page, error)) << error;
  EXPECT_EQ(page.total, 2);
  ASSERT_TRUE(store->findReports({.school = "一"}, 0, 0, 10, page, error)) << error;
  EXPECT_EQ(page.total, 2);
  ASSERT_TRUE(store->findReports({.flag = "no_dns"}, 0, 0, 10, page, error)) << error;
  EXPECT_EQ(page.total, 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreUpgrade, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
