// Reports in an SQLite file: WAL journal with synchronous=FULL, so that a committed batch survives
// a crash of the process or a power cut; other connections (the dashboard's, other processes') read
// while one writes. Every value from a request is bound to a parameter.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collector/store/columns.h"
#include "collector/store/db_handles.h"
#include "collector/store/sqlite_checkpointer.h"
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

// The one row decoder: a row selected with reportSelectList, starting at column 0.
StoredReport readReport(sqlite3_stmt* stmt) {
  std::vector<std::string> texts;
  std::array<bool, kReportFlagColumns.size()> flags{};
  for (std::size_t i = 0; i < kReportTextColumns.size(); ++i) {
    texts.push_back(columnText(stmt, static_cast<int>(i) + 1));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    flags[i] = sqlite3_column_int(stmt, static_cast<int>(1 + kReportTextColumns.size() + i)) != 0;
  }
  return {sqlite3_column_int64(stmt, 0), reportFromColumns(texts, flags)};
}

constexpr int kReportColumns =
    static_cast<int>(1 + kReportTextColumns.size() + kReportFlagColumns.size());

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

// The trigger that keeps the summary tables, in the inserting transaction. `perTime` is the
// statement that counts the new row in the table of counts over time.
std::string summaryTrigger(const std::string& perTime) {
  std::string totalsAdd;
  for (auto flag : kReportFlagColumns) {
    const std::string name(flag);
    totalsAdd += ", " + name + " = " + name + " + NEW." + name;
  }
  // The totals row first: concurrent inserts queue there, before touching other rows.
  return "CREATE TRIGGER reports_summaries AFTER INSERT ON reports BEGIN "
         "UPDATE report_totals SET reports = reports + 1" +
         totalsAdd +
         " WHERE id = 1;"
         "INSERT INTO school_stats (school, reports, first_at, last_id) "
         "VALUES (NEW.school, 1, NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET "
         "reports = reports + 1, first_at = MIN(first_at, excluded.first_at), "
         "last_id = MAX(last_id, excluded.last_id);"
         "INSERT INTO carrier_stats (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) "
         "ON CONFLICT (dns_carriers) DO UPDATE SET reports = reports + 1;" +
         perTime + "END;";
}

// Version 3: the wide columns move to report_details; counts per school, carrier value and day, and
// the totals, are kept by a trigger in the inserting transaction, so that no page counts the
// reports table; every filter has an index.
std::string summariesMigration() {
  std::string sql = moveDetailColumnsSql(SqlDialect::kSqlite);
  std::string totalsDdl;
  std::string totalsFill;
  for (auto flag : kReportFlagColumns) {
    const std::string name(flag);
    totalsDdl += ", " + name + " INTEGER NOT NULL";
    totalsFill += ", COALESCE(SUM(" + name + "), 0)";
    sql += "CREATE INDEX reports_" + name + " ON reports (id) WHERE " + name + " = 1;";
  }
  sql +=
      "CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports INTEGER NOT "
      "NULL" +
      totalsDdl + ");INSERT INTO report_totals SELECT 1, COUNT(*)" + totalsFill +
      " FROM reports;"
      "CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports INTEGER NOT NULL, "
      "first_at TEXT NOT NULL, last_id INTEGER NOT NULL);"
      "INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at), MAX(id) FROM reports "
      "GROUP BY school;"
      "CREATE INDEX school_stats_last_id ON school_stats (last_id);"
      "CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports INTEGER NOT NULL);"
      "INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY "
      "dns_carriers;"
      "CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports INTEGER NOT NULL);"
      "INSERT INTO day_stats SELECT substr(received_at, 1, 10) AS d, COUNT(*) FROM reports "
      "GROUP BY d;"
      "CREATE INDEX reports_dns_carriers ON reports (dns_carriers);" +
      summaryTrigger(
          "INSERT INTO day_stats (day, reports) VALUES (substr(NEW.received_at, 1, 10), 1) "
          "ON CONFLICT (day) DO UPDATE SET reports = reports + 1;");
  return sql;
}

// The quarter hour (UTC) of a received_at text; a text that is not a time counts in the first.
// Only the whole seconds are read: SQLite rounds a fraction to milliseconds, which would carry
// 23:59:59.9999 into the next quarter hour.
std::string quarterOf(const std::string& receivedAt) {
  return "COALESCE(CAST(strftime('%s', substr(" + receivedAt + ", 1, 19)) AS INTEGER) / " +
         std::to_string(kQuarterSeconds) + ", 0)";
}

// Version 4: counts per quarter hour (UTC) instead of per UTC day, so that the dashboard can count
// the days of whichever zone it shows.
std::string quarterHoursMigration() {
  return "DROP TRIGGER reports_summaries;DROP TABLE day_stats;"
         "CREATE TABLE quarter_stats (quarter INTEGER PRIMARY KEY, reports INTEGER NOT NULL);"
         "INSERT INTO quarter_stats SELECT " +
         quarterOf("received_at") + " AS q, COUNT(*) FROM reports GROUP BY q;" +
         summaryTrigger("INSERT INTO quarter_stats (quarter, reports) VALUES (" +
                        quarterOf("NEW.received_at") +
                        ", 1) ON CONFLICT (quarter) DO UPDATE SET reports = reports + 1;");
}

// Schema versions in order; each runs in its own transaction with its version row.
std::vector<std::string> migrations() {
  return {
      "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT" + columnsDdl() +
          ");"
          "CREATE INDEX reports_received_at ON reports (received_at);"
          "CREATE INDEX reports_school ON reports (school);"
          "CREATE INDEX reports_source_ip ON reports (source_ip);",
      // The dashboard's settings, such as the administrator's password hash.
      "CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
      summariesMigration(),
      quarterHoursMigration(),
  };
}

class SqliteCursor final : public ReportCursor {
 public:
  SqliteCursor(Db db, Stmt stmt) : db_(std::move(db)), stmt_(std::move(stmt)) {}

  bool next(std::size_t max, std::vector<StoredReport>& out, std::string& error) override {
    out.clear();
    while (!done_ && out.size() < max) {
      const int rc = sqlite3_step(stmt_.get());
      if (rc == SQLITE_ROW) {
        out.push_back(readReport(stmt_.get()));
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

class SqliteStore final : public Store {
 public:
  SqliteStore(Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  bool open(std::string& error) {
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    if (!enterWalMode(error)) {
      return false;
    }
    // FULL is also what this connection's gathered log writes rely on (walBufferingVfs).
    for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
      if (!exec(pragma, error)) {
        return false;
      }
    }
    return migrate(error) && prepareWrites(error);
  }

  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    std::lock_guard lock(mutex_);
    ids.clear();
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
        ids.clear();
        return false;
      }
      ids.push_back(id);
    }
    sqlite3_reset(insert_.get());
    sqlite3_reset(insertDetails_.get());
    if (!exec("COMMIT", error)) {
      rollback();
      ids.clear();
      return false;
    }
    return true;
  }

  bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                 std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Stmt stmt = prepare("SELECT " + reportSelectList(SqlDialect::kSqlite, true) + " FROM " +
                            reportSource(true) + " WHERE r.id > ? ORDER BY r.id LIMIT ?",
                        {}, error);
    if (!stmt) {
      return false;
    }
    sqlite3_bind_int64(stmt.get(), 1, afterId);
    sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(limit));
    return each(stmt.get(), error, [&](sqlite3_stmt* s) { out.push_back(readReport(s)); });
  }

  int schemaVersion() override {
    std::lock_guard lock(mutex_);
    return currentVersion();
  }

  bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                   std::size_t limit, ReportPage& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    const auto condition = filterCondition(filter, beforeId, SqlDialect::kSqlite);
    Stmt count = prepare(countQuery(filter, beforeId, SqlDialect::kSqlite, condition),
                         condition.params, error);
    if (!count || !step(count.get(), error)) {
      return false;
    }
    out.total = sqlite3_column_int64(count.get(), 0);
    Stmt rows = prepare(pageQuery(SqlDialect::kSqlite, condition), condition.params, error);
    if (!rows) {
      return false;
    }
    const int next = static_cast<int>(condition.params.size()) + 1;
    sqlite3_bind_int64(rows.get(), next, static_cast<sqlite3_int64>(limit));
    sqlite3_bind_int64(rows.get(), next + 1, static_cast<sqlite3_int64>(offset));
    return each(rows.get(), error, [&](sqlite3_stmt* s) { out.rows.push_back(readReport(s)); });
  }

  bool getReport(std::int64_t id, StoredReport& out, bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    found = false;
    Stmt stmt = prepare("SELECT " + reportSelectList(SqlDialect::kSqlite, true) + " FROM " +
                            reportSource(true) + " WHERE r.id = ?",
                        {}, error);
    if (!stmt) {
      return false;
    }
    sqlite3_bind_int64(stmt.get(), 1, id);
    return each(stmt.get(), error, [&](sqlite3_stmt* s) {
      out = readReport(s);
      found = true;
    });
  }

  bool summarize(ReportSummary& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    std::string sql = "SELECT reports, (SELECT COUNT(*) FROM school_stats)";
    for (auto column : kReportFlagColumns) {
      sql += ", " + std::string(column);
    }
    Stmt totals = prepare(sql + " FROM report_totals", {}, error);
    if (!totals || !step(totals.get(), error)) {
      return false;
    }
    out.reports = sqlite3_column_int64(totals.get(), 0);
    out.schools = sqlite3_column_int64(totals.get(), 1);
    for (std::size_t i = 0; i < out.perFlag.size(); ++i) {
      out.perFlag[i] = sqlite3_column_int64(totals.get(), static_cast<int>(i) + 2);
    }
    Stmt carriers = prepare("SELECT dns_carriers, reports FROM carrier_stats", {}, error);
    std::vector<CountedText> joined;
    if (!carriers || !each(carriers.get(), error, [&](sqlite3_stmt* s) {
          joined.push_back({columnText(s, 0), sqlite3_column_int64(s, 1)});
        })) {
      return false;
    }
    out.perCarrier = countCarriers(joined);
    Stmt quarters =
        prepare("SELECT quarter, reports FROM quarter_stats ORDER BY quarter DESC LIMIT " +
                    std::to_string(kSummaryQuarters),
                {}, error);
    return quarters && each(quarters.get(), error, [&](sqlite3_stmt* s) {
             out.perQuarter.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)});
           });
  }

  bool latestPerSchool(std::size_t offset, std::size_t limit, std::vector<SchoolLatest>& out,
                       std::int64_t& total, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Stmt count = prepare("SELECT COUNT(*) FROM school_stats", {}, error);
    if (!count || !step(count.get(), error)) {
      return false;
    }
    total = sqlite3_column_int64(count.get(), 0);
    Stmt stmt = prepare("SELECT " + reportSelectList(SqlDialect::kSqlite, false) +
                            ", c.reports, c.first_at FROM school_stats c JOIN reports r ON r.id = "
                            "c.last_id ORDER BY c.last_id DESC LIMIT ? OFFSET ?",
                        {}, error);
    if (!stmt) {
      return false;
    }
    sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(limit));
    sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(offset));
    return each(stmt.get(), error, [&](sqlite3_stmt* s) {
      out.push_back({readReport(s), sqlite3_column_int64(s, kReportColumns),
                     columnText(s, kReportColumns + 1)});
    });
  }

  bool carriers(std::vector<std::string>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Stmt stmt = prepare("SELECT dns_carriers FROM carrier_stats", {}, error);
    std::vector<CountedText> joined;
    if (!stmt || !each(stmt.get(), error, [&](sqlite3_stmt* s) {
          joined.push_back({columnText(s, 0), 1});
        })) {
      return false;
    }
    for (const auto& counted : countCarriers(joined)) {
      if (!counted.text.empty()) {
        out.push_back(counted.text);
      }
    }
    return true;
  }

  bool getSetting(const std::string& name, std::optional<std::string>& value,
                  std::string& error) override {
    std::lock_guard lock(mutex_);
    value.reset();
    Stmt stmt = prepare("SELECT value FROM admin_settings WHERE name = ?", {name}, error);
    return stmt && each(stmt.get(), error, [&](sqlite3_stmt* s) { value = columnText(s, 0); });
  }

  bool putSettingIfAbsent(const std::string& name, const std::string& value, bool& stored,
                          std::string& error) override {
    std::lock_guard lock(mutex_);
    stored = false;
    Stmt stmt = prepare(
        "INSERT INTO admin_settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
        {name, value}, error);
    if (!stmt || !each(stmt.get(), error, [](sqlite3_stmt*) {})) {
      return false;
    }
    stored = sqlite3_changes(db_.get()) == 1;
    return true;
  }

  std::unique_ptr<ReportCursor> openExport(const ReportFilter& filter,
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
    const auto condition = filterCondition(filter, 0, SqlDialect::kSqlite);
    Stmt stmt =
        prepareOn(db.get(), exportQuery(SqlDialect::kSqlite, condition), condition.params, error);
    if (!stmt) {
      return nullptr;
    }
    return std::make_unique<SqliteCursor>(std::move(db), std::move(stmt));
  }

  std::unique_ptr<Store> openReader(std::string& error) override {
    return openSqliteStore(path_, error);
  }

 private:
  int currentVersion() {
    std::string error;
    Stmt stmt = prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, error);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
      return 0;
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
      if (currentVersion() >= version) {
        rollback();
        continue;
      }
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
    std::string names;
    std::string marks;
    std::string detailNames = "report_id";
    std::string detailMarks = "?";
    for (auto name : kReportTextColumns) {
      if (isDetailColumn(name)) {
        detailNames += ", " + std::string(name);
        detailMarks += ", ?";
        continue;
      }
      names += (names.empty() ? "" : ", ") + std::string(name);
      marks += marks.empty() ? "?" : ", ?";
    }
    for (auto name : kReportFlagColumns) {
      names += ", " + std::string(name);
      marks += ", ?";
    }
    insert_ = prepare("INSERT INTO reports (" + names + ") VALUES (" + marks + ")", {}, error);
    insertDetails_ = prepare(
        "INSERT INTO report_details (" + detailNames + ") VALUES (" + detailMarks + ")", {}, error);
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

  // Steps to the first row, which must exist.
  bool step(sqlite3_stmt* stmt, std::string& error) {
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      error = sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  template <typename OnRow>
  bool each(sqlite3_stmt* stmt, std::string& error, OnRow onRow) {
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      onRow(stmt);
    }
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  Db db_;
  std::string path_;
  Stmt insert_;
  Stmt insertDetails_;
  bool writing_ = false;
  // Declared after db_: it is stopped before the connection it hooks into closes.
  std::unique_ptr<SqliteCheckpointer> checkpointer_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string& error) {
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
  auto store = std::make_unique<SqliteStore>(std::move(db), path);
  if (!store->open(error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return store;
}

}  // namespace netcheck
