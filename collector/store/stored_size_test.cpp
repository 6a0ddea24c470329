// What one report costs on disk: a database of realistic reports, after a checkpoint, holds each in
// little more than the bytes of its upload body.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collector/ingest/analysis.h"
#include "collector/store/sqlite_handles.h"
#include "collector/store/store.h"
#include "common/record/client_data.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// A report as a school's Mac sends it: a routing table of some forty lines, three interfaces.
ClientData realisticRecord(int n) {
  // The header and default route open the table; the loop below adds one host route per line.
  std::string routes =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif "
      "Expire\ndefault            192.168.1.1        UGScg          en0       \n";
  for (int i = 0; i < 40; ++i) {
    routes += "192.168.1." + std::to_string(i + 2) +
              "/32      link#6             UCS            en0"
              "      !\n";
  }
  // Only the school name depends on n, so every report names a different school while all other
  // fields stay the same.
  return {.School = "第" + std::to_string(n) + "中学",
          .LocalIP = "192.168.1.23",
          .PublicIP = "203.0.113.7",
          .ConfiguredDNS = "192.168.1.1, 223.5.5.5",
          .InterfacesInfo = "en0|192.168.1.23|192.168.1.1, 223.5.5.5;utun0||;bridge0|10.0.0.1|",
          .Routes = routes,
          .OutboundIF = "en0 (192.168.1.23)",
          .C4Result = "218.0.0.189 (电信), 221.130.33.60 (移动)"};
}

// Bytes of the database file's pages once its write-ahead log is checkpointed into it.
std::int64_t databaseBytes(const std::string& path) {
  // A separate connection measures the file, apart from any handle a store holds on it.
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  db::SqliteDb db(raw);
  // TRUNCATE copies every logged page into the main file and empties the log, so the page count
  // includes what the reports added.
  sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  std::int64_t pages = 0;
  std::int64_t pageSize = 0;
  for (auto [pragma, out] :
       {std::pair{"PRAGMA page_count", &pages}, {"PRAGMA page_size", &pageSize}}) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.get(), pragma, -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      *out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  // Example: 30 pages of 4096 bytes give 122880 bytes.
  return pages * pageSize;
}

TEST(StoredSize, EachReportCostsAtMostOneAndAHalfTimesItsBody) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/reports.db";
  std::string error;
  ASSERT_TRUE(openSqliteStore(path, error)) << error;
  // Measured with the schema in place but no reports, and subtracted below so only the reports'
  // pages count.
  const std::int64_t empty = databaseBytes(path);

  constexpr int kReports = 500;
  // Sum of the encoded upload bodies, the baseline a stored report is compared with.
  std::size_t bodyBytes = 0;
  {
    auto store = openSqliteStore(path, error);
    ASSERT_TRUE(store) << error;
    std::vector<ReportRow> rows;
    for (int n = 0; n < kReports; ++n) {
      ReportRow row;
      row.clientData = realisticRecord(n);
      bodyBytes += encodeClientData(row.clientData).size();
      row.receivedAt = utcTimestampNow();
      row.sourceIp = "203.0.113.7";
      row.userAgent = "netcheck/0.1.0";
      row.analysis = analyzeSubmission(row.clientData, row.sourceIp, nullptr);
      rows.push_back(std::move(row));
    }
    std::vector<std::int64_t> ids;
    // Each subspan takes exactly 50 rows, so kReports must stay a multiple of 50; 500 gives ten
    // batches.
    for (std::size_t from = 0; from < rows.size(); from += 50) {
      ASSERT_TRUE(store->insert(std::span(rows).subspan(from, 50), ids, error)) << error;
    }
  }
  // Example: if the file grew by 600000 bytes over 500 reports, perReport is 1200.
  const double perReport = static_cast<double>(databaseBytes(path) - empty) / kReports;
  const double perBody = static_cast<double>(bodyBytes) / kReports;
  std::cout << "stored bytes per report: " << perReport << " for a body of " << perBody << "\n";
  // Allows up to half a body of overhead per report beyond the body itself.
  EXPECT_LE(perReport, 1.5 * perBody);
}

}  // namespace
}  // namespace netcheck
