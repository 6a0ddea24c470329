// A connection whose log writes are gathered in memory: every commit is in the file, for other
// connections and after a crash, when COMMIT returns; what was never committed is never seen.
#include "collector/store/sqlite_wal_buffer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "collector/store/sqlite_handles.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

db::SqliteDb open(const std::string& path, const char* vfs) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  return db::SqliteDb(raw);
}

bool exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  db::SqliteStmt stmt(raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    return "(no row: " + std::string(sqlite3_errmsg(db)) + ")";
  }
  const auto* value = sqlite3_column_text(stmt.get(), 0);
  return value == nullptr ? "NULL" : reinterpret_cast<const char*>(value);
}

// The writer as the store sets it up, with a small page cache so that a large transaction
// spills pages to the log before its commit and writes some of them there again.
db::SqliteDb openWriter(const std::string& path) {
  auto db = open(path, walBufferingVfs());
  EXPECT_TRUE(exec(db.get(),
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "PRAGMA cache_size=20;"
                   "CREATE TABLE IF NOT EXISTS t (n INTEGER PRIMARY KEY, body BLOB);"
                   "CREATE INDEX IF NOT EXISTS t_len ON t (length(body));"));
  return db;
}

// Rows n in [from, to), bodies of `bytes` bytes each, in one transaction.
std::string insertRows(int from, int to, int bytes) {
  return "WITH RECURSIVE k(n) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT n + 1 FROM k WHERE n + 1 < " + std::to_string(to) +
         ") INSERT INTO t SELECT n, zeroblob(" + std::to_string(bytes) + ") FROM k;";
}

std::string summary(sqlite3* db) {
  return text(db,
              "SELECT COUNT(*) || ' rows, ' || COALESCE(SUM(length(body)), 0) || ' bytes' "
              "FROM t");
}

TEST(SqliteWalBuffer, EveryCommitIsVisibleToAnotherConnectionWhenItReturns) {
  ASSERT_NE(walBufferingVfs(), nullptr);
  testing::TempDir dir;
  const std::string path = dir.path() + "/log.db";
  auto writer = openWriter(path);
  auto reader = open(path, nullptr);
  struct Step {
    const char* what;
    int rows;
    int bytes;
  };
  // One page; a transaction of pages larger than what is gathered at once; one row larger than
  // that by itself; many small rows over a spilling cache.
  const Step steps[] = {
      {"one small row", 1, 10},  {"300 KiB in 75 rows", 75, 4096}, {"one 1 MiB row", 1, 1 << 20},
      {"5,000 rows", 5000, 100}, {"one small row again", 1, 10},
  };
  int n = 0;
  long long bytes = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(exec(writer.get(), insertRows(n, n + step.rows, step.bytes)))
        << sqlite3_errmsg(writer.get());
    n += step.rows;
    bytes += static_cast<long long>(step.rows) * step.bytes;
    EXPECT_EQ(summary(reader.get()),
              std::to_string(n) + " rows, " + std::to_string(bytes) + " bytes");
  }
  EXPECT_EQ(text(reader.get(), "PRAGMA integrity_check"), "ok");
}

TEST(SqliteWalBuffer, ACrashKeepsEveryCommitAndNothingElse) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/log.db";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = openWriter(path);
    bool ok = exec(writer.get(), insertRows(0, 100, 3000)) &&
              exec(writer.get(), insertRows(100, 101, 200000));
    // A transaction that spills pages to the log, some still gathered in memory, then dies
    // before its commit, as a process killed at that moment does.
    ok = ok && exec(writer.get(), "BEGIN;" + insertRows(101, 2000, 3000));
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto reader = open(path, nullptr);
  EXPECT_EQ(summary(reader.get()), "101 rows, 500000 bytes");
  EXPECT_EQ(text(reader.get(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace netcheck
