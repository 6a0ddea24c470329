// The dashboard's queries on the collector's SQLite file, on a connection of their own. Every
// value from a request is bound to a parameter.

#include <algorithm>
#include <mutex>

#include "collector/dashboard/dashboard_store.h"
#include "collector/db_handles.h"

namespace netcheck {
namespace {

using Db = db::SqliteDb;
using Stmt = db::SqliteStmt;

// A NULL column yields a null pointer and becomes an empty string. Bytes are copied by count, so
// embedded zero bytes survive.
std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* data = sqlite3_column_text(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return data == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A row selected with reportSelectList, starting at column 0.
StoredReport readReport(sqlite3_stmt* stmt) {
  // Column 0 is the id, the text columns start at 1, and the flags follow them: with, say, three
  // text columns, flag 0 is read from column 4.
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

// This is the first column after a report's own columns, where latestPerSchool's count and
// first_at are read.
constexpr int kReportColumns =
    static_cast<int>(1 + kReportTextColumns.size() + kReportFlagColumns.size());

class SqliteDashboardStore final : public DashboardStore {
 public:
  explicit SqliteDashboardStore(Db db) : db_(std::move(db)) {
    // A statement waits up to 10000 ms for another connection's lock before failing as busy.
    sqlite3_busy_timeout(db_.get(), 10000);
  }

  bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                   std::size_t limit, ReportPage& out, std::string& error) override {
    // The connection is opened without SQLite's own mutex, so every method holds mutex_ while
    // using it.
    std::lock_guard lock(mutex_);
    out = {};
    const auto condition = filterCondition(filter, beforeId, SqlDialect::kSqlite);
    // The total counts every row the filter matches, regardless of offset and limit.
    Stmt count = prepare("SELECT COUNT(*) FROM reports" + condition.where, condition.params, error);
    if (!count || !step(count.get(), error)) {
      return false;
    }
    out.total = sqlite3_column_int64(count.get(), 0);
    Stmt rows = prepare("SELECT " + reportSelectList(SqlDialect::kSqlite) + " FROM reports" +
                            condition.where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                        condition.params, error);
    if (!rows) {
      return false;
    }
    // LIMIT and OFFSET follow the filter's text parameters: with two filter params they are
    // parameters 3 and 4.
    const int next = static_cast<int>(condition.params.size()) + 1;
    sqlite3_bind_int64(rows.get(), next, static_cast<sqlite3_int64>(limit));
    sqlite3_bind_int64(rows.get(), next + 1, static_cast<sqlite3_int64>(offset));
    return each(rows.get(), error, [&](sqlite3_stmt* s) { out.rows.push_back(readReport(s)); });
  }

  bool getReport(std::int64_t id, StoredReport& out, bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    // No row with the id leaves found false and still returns true.
    found = false;
    Stmt stmt =
        prepare("SELECT " + reportSelectList(SqlDialect::kSqlite) + " FROM reports WHERE id = ?",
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
    // COUNT(DISTINCT school) counts distinct school texts as stored. COALESCE makes each flag sum
    // 0 rather than NULL on an empty table.
    std::string sql = "SELECT COUNT(*), COUNT(DISTINCT school)";
    for (auto column : kReportFlagColumns) {
      sql += ", COALESCE(SUM(" + std::string(column) + "), 0)";
    }
    Stmt totals = prepare(sql + " FROM reports", {}, error);
    if (!totals || !step(totals.get(), error)) {
      return false;
    }
    out.reports = sqlite3_column_int64(totals.get(), 0);
    out.schools = sqlite3_column_int64(totals.get(), 1);
    for (std::size_t i = 0; i < out.perFlag.size(); ++i) {
      out.perFlag[i] = sqlite3_column_int64(totals.get(), static_cast<int>(i) + 2);
    }
    Stmt carriers =
        prepare("SELECT dns_carriers, COUNT(*) FROM reports GROUP BY dns_carriers", {}, error);
    std::vector<CountedText> joined;
    if (!carriers || !each(carriers.get(), error, [&](sqlite3_stmt* s) {
          joined.push_back({columnText(s, 0), sqlite3_column_int64(s, 1)});
        })) {
      return false;
    }
    out.perCarrier = countCarriers(joined);
    Stmt days = prepare(
        "SELECT substr(received_at, 1, 10) AS day, COUNT(*) FROM reports GROUP BY day "
        "ORDER BY day DESC LIMIT 60",
        {}, error);
    if (!days || !each(days.get(), error, [&](sqlite3_stmt* s) {
          out.perDay.push_back({columnText(s, 0), sqlite3_column_int64(s, 1)});
        })) {
      return false;
    }
    // Puts perDay oldest first.
    std::reverse(out.perDay.begin(), out.perDay.end());
    return true;
  }

  bool latestPerSchool(std::vector<SchoolLatest>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    // Each school's highest id, its latest report, is joined with its report count and earliest
    // received_at. Schools come ordered by that latest id, newest first.
    Stmt stmt = prepare("SELECT " + reportSelectList(SqlDialect::kSqlite, "r.") +
                            ", c.n, c.first_at FROM reports r JOIN (SELECT MAX(id) AS last_id, "
                            "COUNT(*) AS n, MIN(received_at) AS first_at FROM reports GROUP BY "
                            "school) c ON r.id = c.last_id ORDER BY r.id DESC",
                        {}, error);
    return stmt && each(stmt.get(), error, [&](sqlite3_stmt* s) {
             out.push_back({readReport(s), sqlite3_column_int64(s, kReportColumns),
                            columnText(s, kReportColumns + 1)});
           });
  }

  bool carriers(std::vector<std::string>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Stmt stmt = prepare("SELECT DISTINCT dns_carriers FROM reports", {}, error);
    std::vector<CountedText> joined;
    if (!stmt || !each(stmt.get(), error, [&](sqlite3_stmt* s) {
          // Each distinct text is counted once; only non-empty carrier texts are kept.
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
    // value stays empty when no row names the setting.
    value.reset();
    Stmt stmt = prepare("SELECT value FROM admin_settings WHERE name = ?", {name}, error);
    return stmt && each(stmt.get(), error, [&](sqlite3_stmt* s) { value = columnText(s, 0); });
  }

  bool putSettingIfAbsent(const std::string& name, const std::string& value, bool& stored,
                          std::string& error) override {
    std::lock_guard lock(mutex_);
    stored = false;
    // An existing value is left as it is; sqlite3_changes is then 0, so stored tells whether this
    // call wrote the row.
    Stmt stmt = prepare(
        "INSERT INTO admin_settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
        {name, value}, error);
    if (!stmt || !each(stmt.get(), error, [](sqlite3_stmt*) {})) {
      return false;
    }
    stored = sqlite3_changes(db_.get()) == 1;
    return true;
  }

 private:
  // Prepares `sql` and binds `params` as texts to its first parameters.
  Stmt prepare(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
    // On failure, error holds SQLite's message and a null Stmt is returned. Parameters are
    // numbered from 1 and copied by SQLite because of SQLITE_TRANSIENT.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(db_.get());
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
    // No row (SQLITE_DONE) counts as a failure too; the callers use this only for aggregate
    // queries.
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      error = sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  template <typename OnRow>
  bool each(sqlite3_stmt* stmt, std::string& error, OnRow onRow) {
    // Rows already handed to onRow stay handled even if a later step fails and false is returned.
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
};

}  // namespace

std::unique_ptr<DashboardStore> openSqliteDashboardStore(const std::string& path,
                                                         std::string& error) {
  sqlite3* raw = nullptr;
  // Opens read-write without creating the file; NOMUTEX leaves serialization to mutex_.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped before rc is checked, since SQLite can return one even when opening
  // fails, and its message is read from it.
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return nullptr;
  }
  return std::make_unique<SqliteDashboardStore>(std::move(db));
}

}  // namespace netcheck
