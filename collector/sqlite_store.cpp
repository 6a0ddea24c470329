// Reports in an SQLite file: WAL journal with synchronous=FULL, so that a committed batch survives
// a crash of the process or a power cut; a separate process may read while one writes.

#include <memory>
#include <string>

#include "collector/dashboard/dashboard_store.h"
#include "collector/db_handles.h"
#include "collector/store.h"

namespace netcheck {
namespace {

using Db = db::SqliteDb;
using Stmt = db::SqliteStmt;

// One column per entry, texts first and then flags, in the order of kReportTextColumns and
// kReportFlagColumns; prepare and the binding and reading code rely on that same order.
std::string columnsDdl() {
  std::string ddl;
  for (auto name : kReportTextColumns) {
    ddl += ", " + std::string(name) + " TEXT NOT NULL";
  }
  for (auto name : kReportFlagColumns) {
    ddl +=
        ", " + std::string(name) + " INTEGER NOT NULL CHECK (" + std::string(name) + " IN (0, 1))";
  }
  return ddl;
}

// Schema versions in order; each runs in its own transaction with its version row.
std::vector<std::string> migrations() {
  // Step i is recorded as version i + 1, so new steps go only at the end and existing ones must
  // not be reordered or changed.
  return {
      "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT" + columnsDdl() +
          ");"
          "CREATE INDEX reports_received_at ON reports (received_at);"
          "CREATE INDEX reports_school ON reports (school);"
          "CREATE INDEX reports_source_ip ON reports (source_ip);",
      // The dashboard's settings, such as the administrator's password hash.
      "CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
  };
}

class SqliteStore final : public ReportStore {
 public:
  SqliteStore(Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  bool open(std::string& error) {
    // Waits up to 10 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_.get(), 10000);
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
      if (!exec(pragma, error)) {
        return false;
      }
    }
    // Migration comes first because the prepared statements name the reports table, which must
    // exist to prepare them.
    return migrate(error) && prepare(error);
  }

  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    ids.clear();
    // IMMEDIATE takes the write lock before any row is written, so the whole batch commits or none
    // of it does.
    if (!exec("BEGIN IMMEDIATE", error)) {
      return false;
    }
    for (const auto& row : rows) {
      sqlite3_reset(insert_.get());
      // Clearing the bindings keeps no value from the previous row.
      sqlite3_clear_bindings(insert_.get());
      int index = 1;
      for (std::string_view text : reportTexts(row)) {
        // SQLITE_STATIC makes SQLite use the bytes without copying, so each view must stay valid
        // until the statement is stepped and reset.
        sqlite3_bind_text(insert_.get(), index++, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
      }
      for (bool flag : reportFlags(row)) {
        sqlite3_bind_int(insert_.get(), index++, flag ? 1 : 0);
      }
      // On a failed row the transaction is rolled back and ids emptied: the caller sees no id from
      // a batch that was not stored.
      if (sqlite3_step(insert_.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        sqlite3_reset(insert_.get());
        rollback();
        ids.clear();
        return false;
      }
      // The rowid of the row just inserted on this connection.
      ids.push_back(sqlite3_last_insert_rowid(db_.get()));
    }
    sqlite3_reset(insert_.get());
    if (!exec("COMMIT", error)) {
      rollback();
      ids.clear();
      return false;
    }
    return true;
  }

  // Pages by id: rows with id above afterId, ascending, at most limit. With ids 1 to 250 and a
  // limit of 100, afterId 0 gives 1 to 100, and passing 100 next gives 101 to 200.
  bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                 std::string& error) override {
    out.clear();
    sqlite3_reset(select_.get());
    sqlite3_bind_int64(select_.get(), 1, afterId);
    sqlite3_bind_int64(select_.get(), 2, static_cast<sqlite3_int64>(limit));
    int rc = 0;
    while ((rc = sqlite3_step(select_.get())) == SQLITE_ROW) {
      std::vector<std::string> texts;
      std::array<bool, kReportFlagColumns.size()> flags{};
      for (std::size_t i = 0; i < kReportTextColumns.size(); ++i) {
        const int column = static_cast<int>(i) + 1;
        const auto* data = sqlite3_column_text(select_.get(), column);
        const int size = sqlite3_column_bytes(select_.get(), column);
        texts.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      for (std::size_t i = 0; i < kReportFlagColumns.size(); ++i) {
        // Column 0 is the id and the texts follow from column 1, so with three text columns the
        // first flag is column 4.
        const int column = static_cast<int>(1 + kReportTextColumns.size() + i);
        flags[i] = sqlite3_column_int(select_.get(), column) != 0;
      }
      out.push_back({sqlite3_column_int64(select_.get(), 0), reportFromColumns(texts, flags)});
    }
    sqlite3_reset(select_.get());
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  // Gives 0 when the query cannot be prepared or stepped. The statement is prepared on each call
  // because migrate calls this before the store's statements exist.
  int schemaVersion() override {
    std::string error;
    Stmt stmt = prepareOne("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", error);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
      return 0;
    }
    return sqlite3_column_int(stmt.get(), 0);
  }

  std::unique_ptr<DashboardStore> openDashboardStore(std::string& error) override {
    return openSqliteDashboardStore(path_, error);
  }

 private:
  bool exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : sqlite3_errmsg(db_.get());
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  // Only when a transaction is open; a failed step or COMMIT may already have ended it, and a
  // ROLLBACK then would only report an error, which is dropped here.
  void rollback() {
    std::string ignored;
    if (sqlite3_get_autocommit(db_.get()) == 0) {
      exec("ROLLBACK", ignored);
    }
  }

  // A null statement, with error set, when SQLite rejects the text.
  Stmt prepareOne(const std::string& sql, std::string& error) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(db_.get());
      return nullptr;
    }
    return Stmt(stmt);
  }

  bool migrate(std::string& error) {
    if (!exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
              "applied_at TEXT NOT NULL)",
              error)) {
      return false;
    }
    const auto steps = migrations();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const int version = static_cast<int>(i) + 1;
      // IMMEDIATE takes the write lock first, so two processes starting at once apply a step once.
      if (!exec("BEGIN IMMEDIATE", error)) {
        return false;
      }
      // Checked after taking the lock, so a step that another process applied while this one
      // waited is skipped, and the rollback releases the lock.
      if (schemaVersion() >= version) {
        rollback();
        continue;
      }
      // The version row is written in the same transaction as the step, so a step and its record
      // commit together or not at all.
      const std::string record = "INSERT INTO schema_migrations (version, applied_at) VALUES (" +
                                 std::to_string(version) + ", '" + utcTimestampNow() + "')";
      if (!exec(steps[i].c_str(), error) || !exec(record.c_str(), error) ||
          !exec("COMMIT", error)) {
        rollback();
        error = "schema migration " + std::to_string(version) + ": " + error;
        return false;
      }
    }
    return true;
  }

  bool prepare(std::string& error) {
    std::string names;
    std::string marks;
    std::string selectList = "id";
    for (auto name : kReportTextColumns) {
      names += (names.empty() ? "" : ", ") + std::string(name);
      marks += marks.empty() ? "?" : ", ?";
      selectList += ", " + std::string(name);
    }
    for (auto name : kReportFlagColumns) {
      names += ", " + std::string(name);
      marks += ", ?";
      selectList += ", " + std::string(name);
    }
    insert_ = prepareOne("INSERT INTO reports (" + names + ") VALUES (" + marks + ")", error);
    select_ = prepareOne("SELECT " + selectList + " FROM reports WHERE id > ? ORDER BY id LIMIT ?",
                         error);
    // When both fail, error holds the second message.
    return insert_ && select_;
  }

  Db db_;
  std::string path_;
  Stmt insert_;
  Stmt select_;
};

}  // namespace

std::unique_ptr<ReportStore> openSqliteStore(const std::string& path, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned at once, since SQLite may hand back a handle that must be closed even when opening
  // fails.
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(std::move(db), path);
  if (!store->open(error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return store;
}

}  // namespace netcheck
