// The dashboard's queries on the collector's PostgreSQL database, on a connection of their own.
// Every value from a request travels as a parameter of PQexecParams.

#include <mutex>

#include "collector/dashboard/dashboard_store.h"
#include "collector/db_handles.h"
#include "collector/pg_connection.h"

namespace netcheck {
namespace {

using Conn = db::PgConn;
using Result = db::PgResult;

// Columns in one report row as readReport reads them: the id, then one per text column, then one
// per flag column. latestPerSchool reads its two extra columns at this index and the next one.
constexpr int kReportColumns =
    static_cast<int>(1 + kReportTextColumns.size() + kReportFlagColumns.size());

// Copies the field by its length rather than up to a NUL, so embedded zero bytes are kept. A NULL
// field comes back empty, since libpq gives it length 0.
std::string value(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// An empty field, NULL included, counts as 0. Any other text goes through std::stoll, which throws
// on text that is not a number.
std::int64_t number(const PGresult* result, int row, int column) {
  const std::string text = value(result, row, column);
  return text.empty() ? 0 : std::stoll(text);
}

// Column 0 is the id, then the text columns, then the flags. A flag is true only when PostgreSQL
// printed 't', so NULL and 'f' both give false. For example, with 3 text and 2 flag columns, the
// flags sit in columns 4 and 5.
StoredReport readReport(const PGresult* result, int row) {
  std::vector<std::string> texts;
  std::array<bool, kReportFlagColumns.size()> flags{};
  for (std::size_t i = 0; i < kReportTextColumns.size(); ++i) {
    texts.push_back(value(result, row, static_cast<int>(i) + 1));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    flags[i] =
        PQgetvalue(result, row, static_cast<int>(1 + kReportTextColumns.size() + i))[0] == 't';
  }
  return {number(result, row, 0), reportFromColumns(texts, flags)};
}

// Every public method takes mutex_ first, so threads share the one connection one statement at a
// time, and run may replace conn_ under that lock.
class PgDashboardStore final : public DashboardStore {
 public:
  explicit PgDashboardStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // Opens the first connection. openPostgresDashboardStore drops the store when this fails.
  bool connect(std::string& error) { return reconnect(error); }

  // total counts every row matching the filter, while rows holds only one page of it, newest id
  // first.
  bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                   std::size_t limit, ReportPage& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    auto condition = filterCondition(filter, beforeId, SqlDialect::kPostgres);
    Result count = run("SELECT COUNT(*) FROM reports" + condition.where, condition.params, error);
    if (!count) {
      return false;
    }
    out.total = number(count.get(), 0, 0);
    // n is taken before the two pushes so that the placeholders continue from the filter's last
    // one. With two filter parameters, limit becomes $3 and offset $4.
    const std::size_t n = condition.params.size();
    condition.params.push_back(std::to_string(limit));
    condition.params.push_back(std::to_string(offset));
    Result rows = run("SELECT " + reportSelectList(SqlDialect::kPostgres) + " FROM reports" +
                          condition.where + " ORDER BY id DESC LIMIT " +
                          sqlParam(SqlDialect::kPostgres, n + 1) + "::bigint OFFSET " +
                          sqlParam(SqlDialect::kPostgres, n + 2) + "::bigint",
                      condition.params, error);
    if (!rows) {
      return false;
    }
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
      out.rows.push_back(readReport(rows.get(), r));
    }
    return true;
  }

  bool getReport(std::int64_t id, StoredReport& out, bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    Result rows = run(
        "SELECT " + reportSelectList(SqlDialect::kPostgres) + " FROM reports WHERE id = $1::bigint",
        {std::to_string(id)}, error);
    // A missing row is success with found false. found is also false when the query failed, and
    // only the return value tells the two apart.
    found = rows && PQntuples(rows.get()) == 1;
    if (found) {
      out = readReport(rows.get(), 0);
    }
    return static_cast<bool>(rows);
  }

  bool summarize(ReportSummary& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    // One pass yields the report count, the distinct schools and one count per flag column, in
    // that order. So the count for flag i is result column i + 2.
    std::string sql = "SELECT COUNT(*), COUNT(DISTINCT school)";
    for (auto column : kReportFlagColumns) {
      sql += ", COUNT(*) FILTER (WHERE " + std::string(column) + ")";
    }
    Result totals = run(sql + " FROM reports", {}, error);
    if (!totals) {
      return false;
    }
    out.reports = number(totals.get(), 0, 0);
    out.schools = number(totals.get(), 0, 1);
    for (std::size_t i = 0; i < out.perFlag.size(); ++i) {
      out.perFlag[i] = number(totals.get(), 0, static_cast<int>(i) + 2);
    }
    // Each distinct dns_carriers value is paired with its row count and handed to countCarriers,
    // whose result becomes perCarrier.
    Result carriers =
        run("SELECT dns_carriers, COUNT(*) FROM reports GROUP BY dns_carriers", {}, error);
    if (!carriers) {
      return false;
    }
    std::vector<CountedText> joined;
    for (int r = 0; r < PQntuples(carriers.get()); ++r) {
      joined.push_back({value(carriers.get(), r, 0), number(carriers.get(), r, 1)});
    }
    out.perCarrier = countCarriers(joined);
    // The inner query keeps the 60 latest UTC days that have reports. The outer ORDER BY then
    // returns them oldest first.
    Result days = run(
        "SELECT day, n FROM (SELECT to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS day, "
        "COUNT(*) AS n FROM reports GROUP BY day ORDER BY day DESC LIMIT 60) d ORDER BY day",
        {}, error);
    if (!days) {
      return false;
    }
    for (int r = 0; r < PQntuples(days.get()); ++r) {
      out.perDay.push_back({value(days.get(), r, 0), number(days.get(), r, 1)});
    }
    return true;
  }

  bool latestPerSchool(std::vector<SchoolLatest>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    // Per school, the subquery finds the highest id, the report count and the earliest
    // received_at. Joining on that id yields each school's latest report, newest first, followed
    // by the count and the first time (UTC, with microseconds).
    Result rows = run(
        "SELECT " + reportSelectList(SqlDialect::kPostgres, "r.") +
            ", c.n, to_char(c.first_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
            "FROM reports r JOIN (SELECT MAX(id) AS last_id, COUNT(*) AS n, MIN(received_at) AS "
            "first_at FROM reports GROUP BY school) c ON r.id = c.last_id ORDER BY r.id DESC",
        {}, error);
    if (!rows) {
      return false;
    }
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
      out.push_back({readReport(rows.get(), r), number(rows.get(), r, kReportColumns),
                     value(rows.get(), r, kReportColumns + 1)});
    }
    return true;
  }

  bool carriers(std::vector<std::string>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Result rows = run("SELECT DISTINCT dns_carriers FROM reports", {}, error);
    if (!rows) {
      return false;
    }
    std::vector<CountedText> joined;
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
      // Each distinct joined value counts once here, because only the texts matter; empty texts
      // that countCarriers returns are dropped below.
      joined.push_back({value(rows.get(), r, 0), 1});
    }
    for (const auto& counted : countCarriers(joined)) {
      if (!counted.text.empty()) {
        out.push_back(counted.text);
      }
    }
    return true;
  }

  bool getSetting(const std::string& name, std::optional<std::string>& result,
                  std::string& error) override {
    std::lock_guard lock(mutex_);
    result.reset();
    // When no row matches, result stays empty and the call still returns true. Only a failed query
    // returns false.
    Result rows = run("SELECT value FROM admin_settings WHERE name = $1::text", {name}, error);
    if (rows && PQntuples(rows.get()) == 1) {
      result = value(rows.get(), 0, 0);
    }
    return static_cast<bool>(rows);
  }

  bool putSettingIfAbsent(const std::string& name, const std::string& text, bool& stored,
                          std::string& error) override {
    std::lock_guard lock(mutex_);
    // On an existing name, ON CONFLICT DO NOTHING skips the insert, so RETURNING yields no row.
    // stored therefore says whether this very call wrote the value, and of concurrent callers only
    // one sees it true.
    Result rows =
        run("INSERT INTO admin_settings (name, value) VALUES ($1::text, $2::text) "
            "ON CONFLICT (name) DO NOTHING RETURNING name",
            {name, text}, error);
    stored = rows && PQntuples(rows.get()) == 1;
    return static_cast<bool>(rows);
  }

 private:
  // Runs one statement with text parameters; nothing, with `error` set, on failure. A broken
  // connection is opened again once.
  Result run(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
    // At most two passes. A missing or broken connection is opened again only before the first
    // pass, and a failed reconnect leaves its message in error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
        if (attempt > 0 || !reconnect(error)) {
          return nullptr;
        }
      }
      std::vector<const char*> values;
      std::vector<int> lengths;
      for (const auto& p : params) {
        values.push_back(p.c_str());
        lengths.push_back(static_cast<int>(p.size()));
      }
      // Parameter types are left to the server, hence the ::bigint and ::text casts in the SQL.
      // The null formats send every value as text, with its length taken from params, which
      // outlives the call.
      Result result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), lengths.data(), nullptr, 0));
      const auto status = PQresultStatus(result.get());
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        return result;
      }
      // The message is taken from the connection, not the result, and it is overwritten if a later
      // pass fails too.
      error = PQerrorMessage(conn_.get());
      // With the link still up, the failure belongs to the statement itself, and running it again
      // would fail the same way.
      if (PQstatus(conn_.get()) == CONNECTION_OK) {
        return nullptr;  // the statement failed, not the link
      }
    }
    return nullptr;
  }

  bool reconnect(std::string& error) {
    conn_ = connectPostgres(conninfo_, /*limitStatements=*/false, error);
    return conn_ != nullptr;
  }

  std::string conninfo_;
  std::mutex mutex_;
  Conn conn_;
};

}  // namespace

// Returns null, with error set, when the first connection cannot be made. No query runs before
// that.
std::unique_ptr<DashboardStore> openPostgresDashboardStore(const std::string& conninfo,
                                                           std::string& error) {
  auto store = std::make_unique<PgDashboardStore>(conninfo);
  if (!store->connect(error)) {
    return nullptr;
  }
  return store;
}

}  // namespace netcheck
