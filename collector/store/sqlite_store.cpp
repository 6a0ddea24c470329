// Reports in an SQLite file: WAL journal with synchronous=FULL, so that a committed batch survives
// a crash of the process or a power cut; other connections (the dashboard's, other processes') read
// while one writes. Every value from a request is bound to a parameter.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "collector/log/log.h"
#include "collector/store/backup.h"
#include "collector/store/columns.h"
#include "collector/store/schema.h"
#include "collector/store/sql_dialect.h"
#include "collector/store/sql_store.h"
#include "collector/store/sqlite_checkpointer.h"
#include "collector/store/sqlite_handles.h"
#include "collector/store/sqlite_wal_buffer.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

using Db = db::SqliteDb;
using Stmt = db::SqliteStmt;

constexpr int kBusyTimeoutMs = 10000;

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* data = sqlite3_column_text(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return data == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

class SqliteRow final : public SqlRow {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::string text(int column) const override { return columnText(stmt_, column); }
  std::int64_t number(int column) const override { return sqlite3_column_int64(stmt_, column); }
  bool flag(int column) const override { return sqlite3_column_int(stmt_, column) != 0; }

 private:
  sqlite3_stmt* stmt_;
};

class SqliteCursor final : public ReportCursor {
 public:
  SqliteCursor(Db db, Stmt stmt) : db_(std::move(db)), stmt_(std::move(stmt)) {}

  bool next(std::size_t max, std::vector<StoredReport>& out, std::string& error) override {
    out.clear();
    while (!done_ && out.size() < max) {
      const int rc = sqlite3_step(stmt_.get());
      if (rc == SQLITE_ROW) {
        out.push_back(readReport(SqliteRow(stmt_.get())));
      } else if (rc == SQLITE_DONE) {
        done_ = true;
      } else {
        error = sqlite3_errmsg(db_.get());
        return false;
      }
    }
    return true;
  }

 private:
  Db db_;  // declared first: the statement is finalised before its connection closes
  Stmt stmt_;
  bool done_ = false;
};

class SqliteDatabase;
// Opens the file (made when missing) and brings its schema up to date.
std::unique_ptr<SqliteDatabase> openSqliteDatabase(const std::string& path, std::string& error);

// SQLite's side of the SQL store.
class SqliteDatabase final : public SqlDatabase {
 public:
  SqliteDatabase(Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  bool open(std::string& error) {
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    // A newer collector's database is refused before anything is written to it, its journal mode
    // included. migrateSchema looks again under the write lock.
    if (const auto version = storedVersion(); version && *version > latestSchemaVersion()) {
      error = newerSchemaMessage(*version);
      return false;
    }
    if (!enterWalMode(error)) {
      return false;
    }
    // FULL is also what this connection's gathered log writes rely on (walBufferingVfs).
    for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
      if (!exec(pragma, error)) {
        return false;
      }
    }
    return migrateSchema(*this, error) && prepareWrites(error);
  }

  const SqlDialect& dialect() const override { return sqliteDialect(); }

  bool execute(std::string_view sql, std::string& error) override {
    return exec(std::string(sql).c_str(), error);
  }

  bool query(const std::string& sql, std::span<const SqlValue> params, const SqlRowHandler& onRow,
             std::string& error) override {
    Stmt stmt = prepareOn(db_.get(), sql, {}, error);
    if (!stmt) {
      return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        sqlite3_bind_int64(stmt.get(), index, *number);
      } else {
        const auto& text = std::get<std::string>(params[i]);
        sqlite3_bind_text(stmt.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
      }
    }
    int rc = 0;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      onRow(SqliteRow(stmt.get()));
    }
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    if (!writing_) {
      startWriting();
    }
    if (checkpointer_) {
      checkpointer_->beforeTransaction();
    }
    if (!exec("BEGIN IMMEDIATE", error)) {
      return false;
    }
    for (const auto& row : rows) {
      sqlite3_reset(insert_.get());
      sqlite3_clear_bindings(insert_.get());
      sqlite3_reset(insertDetails_.get());
      int index = 1;
      int detailIndex = 2;
      const auto texts = reportTexts(row);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const bool detail = isDetailColumn(kReportTextColumns[i]);
        sqlite3_bind_text(detail ? insertDetails_.get() : insert_.get(),
                          detail ? detailIndex++ : index++, texts[i].data(),
                          static_cast<int>(texts[i].size()), SQLITE_STATIC);
      }
      for (bool flag : reportFlags(row)) {
        sqlite3_bind_int(insert_.get(), index++, flag ? 1 : 0);
      }
      bool stepped = sqlite3_step(insert_.get()) == SQLITE_DONE;
      const auto id = sqlite3_last_insert_rowid(db_.get());
      sqlite3_bind_int64(insertDetails_.get(), 1, id);
      stepped = stepped && sqlite3_step(insertDetails_.get()) == SQLITE_DONE;
      if (!stepped) {
        error = sqlite3_errmsg(db_.get());
        sqlite3_reset(insert_.get());
        sqlite3_reset(insertDetails_.get());
        rollback();
        return false;
      }
      ids.push_back(id);
    }
    sqlite3_reset(insert_.get());
    sqlite3_reset(insertDetails_.get());
    if (!exec("COMMIT", error)) {
      rollback();
      return false;
    }
    return true;
  }

  bool transaction(const std::function<bool(std::string& error)>& body,
                   std::string& error) override {
    if (!exec("BEGIN IMMEDIATE", error)) {
      return false;
    }
    if (!body(error) || !exec("COMMIT", error)) {
      rollback();
      return false;
    }
    return true;
  }

  std::unique_ptr<ReportCursor> openCursor(const std::string& sql,
                                           const std::vector<std::string>& params,
                                           std::string& error) override {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
      error = raw != nullptr ? sqlite3_errmsg(raw) : "cannot open";
      return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    Stmt stmt = prepareOn(db.get(), sql, params, error);
    if (!stmt) {
      return nullptr;
    }
    return std::make_unique<SqliteCursor>(std::move(db), std::move(stmt));
  }

  std::unique_ptr<SqlDatabase> openReader(std::string& error) override {
    return openSqliteDatabase(path_, error);
  }

 private:
  // The schema version recorded in the file (0 when it has none yet); nothing when the table of
  // versions cannot be read.
  std::optional<int> storedVersion() {
    std::string error;
    Stmt stmt = prepare(kSchemaVersionQuery, {}, error);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
      return std::nullopt;
    }
    return sqlite3_column_int(stmt.get(), 0);
  }

  // Switching a new file to the WAL journal needs it to itself, and SQLite answers "database is
  // locked" at once, without waiting out the busy timeout, when another connection (a second
  // writer, another process) is doing the same. So the switch is tried again until that timeout.
  bool enterWalMode(std::string& error) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (true) {
      if (exec("PRAGMA journal_mode=WAL", error)) {
        return true;
      }
      if (sqlite3_errcode(db_.get()) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : sqlite3_errmsg(db_.get());
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  void rollback() {
    std::string ignored;
    if (sqlite3_get_autocommit(db_.get()) == 0) {
      exec("ROLLBACK", ignored);
    }
  }

  // Writes a copy of the database, at schema version `version`, to the first free name of
  // PATH.before-vVERSION, PATH.before-vVERSION.2, ..., so that an older copy (from before an
  // upgrade that the administrator undid) is never overwritten. Called under the write lock, so
  // the copy is the database being upgraded.
  bool keepCopyBeforeUpgrade(int version, std::string& error) override {
    const std::string base = path_ + ".before-v" + std::to_string(version);
    std::string backup = base;
    std::error_code ignored;
    for (int n = 2; std::filesystem::exists(backup, ignored); ++n) {
      backup = base + "." + std::to_string(n);
    }
    if (!backupSqliteDatabase(path_, backup, error)) {
      error = "no copy before the schema upgrade from version " + std::to_string(version) + ": " +
              error;
      return false;
    }
    upgradeCopy_ = backup;
    return true;
  }

  // A failed upgrade leaves the database as it was, so its copy goes: a collector restarted again
  // and again on a step that fails does not fill the disk with copies.
  void upgradeEnded(int from, int to, bool committed) override {
    if (upgradeCopy_.empty()) {
      return;
    }
    if (committed) {
      logLine(LogPriority::kInfo, path_ + ": schema upgraded from version " + std::to_string(from) +
                                      " to " + std::to_string(to) +
                                      "; the database as it was is in " + upgradeCopy_);
    } else {
      std::error_code ignored;
      std::filesystem::remove(upgradeCopy_, ignored);
    }
    upgradeCopy_.clear();
  }

  // Set up on the first insert, so that a connection that only reads has neither. Each insert
  // fires the summary trigger, so SQLite keeps a statement journal to undo that one statement;
  // in memory it costs a few pages, where a temporary file took some 17 writes per report. The
  // log is copied back on a connection of its own, so that no commit waits for the copy.
  void startWriting() {
    writing_ = true;
    std::string ignored;
    exec("PRAGMA temp_store=MEMORY", ignored);
    checkpointer_ = SqliteCheckpointer::start(db_.get(), path_, ignored);
  }

  bool prepareWrites(std::string& error) {
    const auto marks = [](std::size_t n) {
      std::string out = "?";
      for (std::size_t i = 1; i < n; ++i) {
        out += ", ?";
      }
      return out;
    };
    const std::size_t details = kDetailColumns.size();
    insert_ =
        prepare("INSERT INTO reports (" + insertColumns(false) + ") VALUES (" +
                    marks(kReportTextColumns.size() - details + kReportFlagColumns.size()) + ")",
                {}, error);
    insertDetails_ = prepare("INSERT INTO report_details (report_id, " + insertColumns(true) +
                                 ") VALUES (" + marks(details + 1) + ")",
                             {}, error);
    return insert_ && insertDetails_;
  }

  // Prepares `sql` and binds `params` as texts to its first parameters.
  Stmt prepare(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
    return prepareOn(db_.get(), sql, params, error);
  }

  static Stmt prepareOn(sqlite3* db, const std::string& sql, const std::vector<std::string>& params,
                        std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return nullptr;
    }
    Stmt stmt(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt.get(), static_cast<int>(i) + 1, params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    return stmt;
  }

  Db db_;
  std::string path_;
  Stmt insert_;
  Stmt insertDetails_;
  bool writing_ = false;
  std::string upgradeCopy_;  // the copy that keepCopyBeforeUpgrade wrote, until the upgrade ends
  // Declared after db_: it is stopped before the connection it hooks into closes.
  std::unique_ptr<SqliteCheckpointer> checkpointer_;
};

std::unique_ptr<SqliteDatabase> openSqliteDatabase(const std::string& path, std::string& error) {
  // Before SQLite's first use in the process (later it refuses, harmlessly): no running count of
  // the memory SQLite holds, which nothing here reads and which took a process-wide lock on each
  // of its allocations, across the writer, the log copier and the dashboard's readers.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 walBufferingVfs());
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return nullptr;
  }
  auto database = std::make_unique<SqliteDatabase>(std::move(db), path);
  if (!database->open(error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return database;
}

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string& error) {
  auto database = openSqliteDatabase(path, error);
  return database ? makeSqlStore(std::move(database)) : nullptr;
}

}  // namespace netcheck
