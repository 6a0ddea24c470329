// The write-ahead log of the SQLite store under sustained writes: copied back off the commit path,
// yet bounded, and never a reason for the writer to wait on a reader.
#include "collector/store/sqlite_checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <vector>

#include "collector/store/store.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// About three 4 KiB pages in the log per report: the routing table and the interfaces.
ReportRow bulkyRow(int n) {
  ReportRow row;
  row.clientData.School = "school " + std::to_string(n);
  row.clientData.Routes = std::string(5000, 'r');
  row.clientData.InterfacesInfo = std::string(5000, 'i');
  row.receivedAt = utcTimestampNow();
  row.sourceIp = "203.0.113.7";
  return row;
}

std::int64_t fileBytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// Inserts `batches` transactions of `perBatch` reports; false at the first failure.
bool insertBatches(Store& store, int batches, int perBatch, std::string& error) {
  for (int b = 0; b < batches; ++b) {
    std::vector<ReportRow> rows;
    for (int i = 0; i < perBatch; ++i) {
      rows.push_back(bulkyRow(b * perBatch + i));
    }
    std::vector<std::int64_t> ids;
    if (!store.insert(rows, ids, error)) {
      return false;
    }
  }
  return true;
}

std::int64_t countReports(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  db::SqliteDb db(raw);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT COUNT(*) FROM reports", -1, &stmt, nullptr);
  db::SqliteStmt count(stmt);
  return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : -1;
}

constexpr int kBatches = 60;
constexpr int kPerBatch = 100;  // 18,000 pages of log in all, twice the bound

TEST(SqliteLog, StaysBoundedUnderSustainedWrites) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/reports.db";
  std::string error;
  auto store = openStore("sqlite:" + path, error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(insertBatches(*store, kBatches, kPerBatch, error)) << error;
  // The log is written from its start again once it has been copied, so its file never grows
  // past the bound plus the one transaction that crossed it.
  const std::int64_t frameBytes = 4096 + 24;
  const std::int64_t limit = (SqliteCheckpointer::kMaxFrames + 3 * kPerBatch + 100) * frameBytes;
  EXPECT_LE(fileBytes(path + "-wal"), limit);
  EXPECT_GT(fileBytes(path), 40 << 20);  // most of the reports were copied into the database
  EXPECT_EQ(countReports(path), kBatches * kPerBatch);
  ReportSummary summary;
  ASSERT_TRUE(store->summarize(summary, error)) << error;
  EXPECT_EQ(summary.reports, kBatches * kPerBatch);
}

TEST(SqliteLog, AReaderHoldingAnOldSnapshotDoesNotStallTheWriter) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/reports.db";
  std::string error;
  auto store = openStore("sqlite:" + path, error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(insertBatches(*store, 1, 1, error)) << error;

  // An export in progress: a read transaction on a connection of its own, kept open throughout.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  db::SqliteDb reader(raw);
  ASSERT_EQ(
      sqlite3_exec(reader.get(), "BEGIN; SELECT COUNT(*) FROM reports", nullptr, nullptr, nullptr),
      SQLITE_OK);

  // Past the bound, no copy can reach the log the reader still needs; the writer goes on.
  ASSERT_TRUE(insertBatches(*store, kBatches, kPerBatch, error)) << error;
  EXPECT_EQ(countReports(path), 1 + kBatches * kPerBatch);
  sqlite3_exec(reader.get(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace netcheck
