// Reports in a PostgreSQL database shared by several collector instances. Every statement goes
// through parameters; the server commits with its default synchronous_commit, so a COMMIT that
// returned is on disk.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collector/store/columns.h"
#include "collector/store/db_handles.h"
#include "collector/store/pg_connection.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

using Conn = db::PgConn;
using Result = db::PgResult;

// How long the outcome of a transaction whose COMMIT reply was lost is waited for at most.
constexpr auto kLostCommitWait = std::chrono::seconds(60);

constexpr int kReportColumns =
    static_cast<int>(1 + kReportTextColumns.size() + kReportFlagColumns.size());

std::string value(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::int64_t number(const PGresult* result, int row, int column) {
  const std::string text = value(result, row, column);
  return text.empty() ? 0 : std::stoll(text);
}

// The one row decoder: a row selected with reportSelectList, starting at column 0.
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

// Any 64-bit constant of ours: the advisory lock that serialises migrations across instances.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7301964530112345601)";

std::string columnsDdl() {
  std::string ddl;
  for (auto name : kReportTextColumns) {
    if (name == "received_at") {
      ddl += ", received_at TIMESTAMPTZ NOT NULL";
    } else {
      ddl += ", " + std::string(name) + " TEXT NOT NULL";
    }
  }
  for (auto name : kReportFlagColumns) {
    ddl += ", " + std::string(name) + " BOOLEAN NOT NULL";
  }
  return ddl;
}

// The function behind the trigger that keeps the summary tables, in the inserting transaction.
// `perTime` is the statement that counts the new row in the table of counts over time.
std::string summaryFunction(const std::string& perTime) {
  std::string totalsAdd;
  for (auto flag : kReportFlagColumns) {
    const std::string name(flag);
    totalsAdd += ", " + name + " = t." + name + " + NEW." + name + "::int";
  }
  // The totals row first: concurrent inserts queue there, before touching other rows, so that two
  // batches never lock summary rows in opposite orders.
  return "CREATE OR REPLACE FUNCTION reports_summaries() RETURNS trigger LANGUAGE plpgsql AS "
         "$body$ BEGIN "
         "UPDATE report_totals AS t SET reports = t.reports + 1" +
         totalsAdd +
         " WHERE t.id = 1;"
         "INSERT INTO school_stats AS s (school, reports, first_at, last_id) "
         "VALUES (NEW.school, 1, NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET "
         "reports = s.reports + 1, first_at = LEAST(s.first_at, EXCLUDED.first_at), "
         "last_id = GREATEST(s.last_id, EXCLUDED.last_id);"
         "INSERT INTO carrier_stats AS c (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) "
         "ON CONFLICT (dns_carriers) DO UPDATE SET reports = c.reports + 1;" +
         perTime + "RETURN NULL; END $body$;";
}

// Version 3: the wide columns move to report_details; counts per school, carrier value and day, and
// the totals, are kept by a trigger in the inserting transaction, so that no page counts the
// reports table; every filter has an index.
std::string summariesMigration() {
  std::string sql = moveDetailColumnsSql(SqlDialect::kPostgres);
  std::string totalsDdl;
  std::string totalsFill;
  for (auto flag : kReportFlagColumns) {
    const std::string name(flag);
    totalsDdl += ", " + name + " BIGINT NOT NULL";
    totalsFill += ", COUNT(*) FILTER (WHERE " + name + ")";
    sql += "CREATE INDEX reports_" + name + " ON reports (id) WHERE " + name + ";";
  }
  constexpr const char* kDay = "to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')";
  sql +=
      "CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports BIGINT NOT "
      "NULL" +
      totalsDdl + ");INSERT INTO report_totals SELECT 1, COUNT(*)" + totalsFill +
      " FROM reports;"
      "CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports BIGINT NOT NULL, "
      "first_at TIMESTAMPTZ NOT NULL, last_id BIGINT NOT NULL);"
      "INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at), MAX(id) FROM reports "
      "GROUP BY school;"
      "CREATE INDEX school_stats_last_id ON school_stats (last_id);"
      "CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports BIGINT NOT NULL);"
      "INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY "
      "dns_carriers;"
      "CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports BIGINT NOT NULL);"
      "INSERT INTO day_stats SELECT " +
      std::string(kDay) +
      " AS d, COUNT(*) FROM reports GROUP BY d;"
      "CREATE INDEX reports_dns_carriers ON reports (dns_carriers);" +
      summaryFunction(
          "INSERT INTO day_stats AS d (day, reports) VALUES (to_char(NEW.received_at "
          "AT TIME ZONE 'UTC', 'YYYY-MM-DD'), 1) ON CONFLICT (day) DO UPDATE SET "
          "reports = d.reports + 1;") +
      "CREATE TRIGGER reports_summaries AFTER INSERT ON reports FOR EACH ROW EXECUTE FUNCTION "
      "reports_summaries();";
  return sql;
}

// The quarter hour (UTC) of a received_at value, counted from the epoch.
std::string quarterOf(const std::string& receivedAt) {
  return "floor(extract(epoch FROM " + receivedAt + ") / " + std::to_string(kQuarterSeconds) +
         ")::bigint";
}

// Version 4: counts per quarter hour (UTC) instead of per UTC day, so that the dashboard can count
// the days of whichever zone it shows. The trigger stays; its function is replaced.
std::string quarterHoursMigration() {
  return "CREATE TABLE quarter_stats (quarter BIGINT PRIMARY KEY, reports BIGINT NOT NULL);"
         "INSERT INTO quarter_stats SELECT " +
         quarterOf("received_at") + " AS q, COUNT(*) FROM reports GROUP BY q;" +
         summaryFunction("INSERT INTO quarter_stats AS q (quarter, reports) VALUES (" +
                         quarterOf("NEW.received_at") +
                         ", 1) ON CONFLICT (quarter) DO UPDATE SET reports = q.reports + 1;") +
         "DROP TABLE day_stats;";
}

std::vector<std::string> migrations() {
  return {
      "CREATE TABLE reports (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" + columnsDdl() +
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

// Rows of one query in single-row mode on a connection of its own: libpq holds one row at a time.
class PgCursor final : public ReportCursor {
 public:
  explicit PgCursor(Conn conn) : conn_(std::move(conn)) {}

  bool next(std::size_t max, std::vector<StoredReport>& out, std::string& error) override {
    out.clear();
    while (!done_ && out.size() < max) {
      Result result(PQgetResult(conn_.get()));
      if (!result) {
        done_ = true;
        break;
      }
      const auto status = PQresultStatus(result.get());
      if (status == PGRES_SINGLE_TUPLE) {
        out.push_back(readReport(result.get(), 0));
      } else if (status != PGRES_TUPLES_OK) {
        error = pgErrorMessage(conn_.get());
        return false;
      }
    }
    return true;
  }

 private:
  Conn conn_;
  bool done_ = false;
};

class PostgresStore final : public Store {
 public:
  // The writer's connection bounds each statement; a reader's does not.
  PostgresStore(std::string conninfo, bool limitStatements)
      : conninfo_(std::move(conninfo)), limitStatements_(limitStatements) {}

  bool openAndMigrate(std::string& error) {
    return connect(error) && migrate(error) && prepare(error);
  }

  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    std::lock_guard lock(mutex_);
    ids.clear();
    if (!ensureConnected(error) || !command("BEGIN", error)) {
      return false;
    }
    constexpr std::size_t kParams = kReportTextColumns.size() + kReportFlagColumns.size();
    for (const auto& row : rows) {
      std::array<const char*, kParams> values{};
      std::array<int, kParams> lengths{};
      std::array<int, kParams> formats{};
      std::size_t i = 0;
      for (std::string_view text : reportTexts(row)) {
        values[i] = text.data();
        lengths[i] = static_cast<int>(text.size());
        formats[i] = 0;
        ++i;
      }
      for (bool flag : reportFlags(row)) {
        values[i] = flag ? "t" : "f";
        lengths[i] = 1;
        ++i;
      }
      Result result(PQexecPrepared(conn_.get(), "insert_report", static_cast<int>(kParams),
                                   values.data(), lengths.data(), formats.data(), 0));
      if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        error = pgErrorMessage(conn_.get());
        abandon();
        ids.clear();
        return false;
      }
      ids.push_back(std::stoll(PQgetvalue(result.get(), 0, 0)));
    }
    const int backend = PQbackendPID(conn_.get());
    if (!command("COMMIT", error)) {
      // With the connection gone, the server may have committed before its reply was lost.
      const bool replyLost = PQstatus(conn_.get()) != CONNECTION_OK;
      abandon();
      if (replyLost && committedWithoutReply(backend, ids, error)) {
        return true;
      }
      ids.clear();
      return false;
    }
    return true;
  }

  bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                 std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Result rows =
        run("SELECT " + reportSelectList(SqlDialect::kPostgres, true) + " FROM " +
                reportSource(true) + " WHERE r.id > $1::bigint ORDER BY r.id LIMIT $2::bigint",
            {std::to_string(afterId), std::to_string(limit)}, error);
    if (!rows) {
      return false;
    }
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
      out.push_back(readReport(rows.get(), r));
    }
    return true;
  }

  int schemaVersion() override {
    std::lock_guard lock(mutex_);
    std::string error;
    Result rows = run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, error);
    return rows && PQntuples(rows.get()) == 1 ? static_cast<int>(number(rows.get(), 0, 0)) : 0;
  }

  bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                   std::size_t limit, ReportPage& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    auto condition = filterCondition(filter, beforeId, SqlDialect::kPostgres);
    Result count = run(countQuery(filter, beforeId, SqlDialect::kPostgres, condition),
                       condition.params, error);
    if (!count) {
      return false;
    }
    out.total = number(count.get(), 0, 0);
    const std::string sql = pageQuery(SqlDialect::kPostgres, condition);
    condition.params.push_back(std::to_string(limit));
    condition.params.push_back(std::to_string(offset));
    Result rows = run(sql, condition.params, error);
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
    Result rows = run("SELECT " + reportSelectList(SqlDialect::kPostgres, true) + " FROM " +
                          reportSource(true) + " WHERE r.id = $1::bigint",
                      {std::to_string(id)}, error);
    found = rows && PQntuples(rows.get()) == 1;
    if (found) {
      out = readReport(rows.get(), 0);
    }
    return static_cast<bool>(rows);
  }

  bool summarize(ReportSummary& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    std::string sql = "SELECT reports, (SELECT COUNT(*) FROM school_stats)";
    for (auto column : kReportFlagColumns) {
      sql += ", " + std::string(column);
    }
    Result totals = run(sql + " FROM report_totals", {}, error);
    if (!totals) {
      return false;
    }
    out.reports = number(totals.get(), 0, 0);
    out.schools = number(totals.get(), 0, 1);
    for (std::size_t i = 0; i < out.perFlag.size(); ++i) {
      out.perFlag[i] = number(totals.get(), 0, static_cast<int>(i) + 2);
    }
    Result carriers = run("SELECT dns_carriers, reports FROM carrier_stats", {}, error);
    if (!carriers) {
      return false;
    }
    std::vector<CountedText> joined;
    for (int r = 0; r < PQntuples(carriers.get()); ++r) {
      joined.push_back({value(carriers.get(), r, 0), number(carriers.get(), r, 1)});
    }
    out.perCarrier = countCarriers(joined);
    Result quarters =
        run("SELECT quarter, reports FROM quarter_stats ORDER BY quarter DESC LIMIT " +
                std::to_string(kSummaryQuarters),
            {}, error);
    if (!quarters) {
      return false;
    }
    for (int r = 0; r < PQntuples(quarters.get()); ++r) {
      out.perQuarter.push_back({number(quarters.get(), r, 0), number(quarters.get(), r, 1)});
    }
    return true;
  }

  bool latestPerSchool(std::size_t offset, std::size_t limit, std::vector<SchoolLatest>& out,
                       std::int64_t& total, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    Result count = run("SELECT COUNT(*) FROM school_stats", {}, error);
    if (!count) {
      return false;
    }
    total = number(count.get(), 0, 0);
    Result rows =
        run("SELECT " + reportSelectList(SqlDialect::kPostgres, false) +
                ", c.reports, to_char(c.first_at AT TIME ZONE 'UTC', "
                "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM school_stats c JOIN reports r ON r.id = "
                "c.last_id ORDER BY c.last_id DESC LIMIT $1::bigint OFFSET $2::bigint",
            {std::to_string(limit), std::to_string(offset)}, error);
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
    Result rows = run("SELECT dns_carriers FROM carrier_stats", {}, error);
    if (!rows) {
      return false;
    }
    std::vector<CountedText> joined;
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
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
    Result rows = run("SELECT value FROM admin_settings WHERE name = $1::text", {name}, error);
    if (rows && PQntuples(rows.get()) == 1) {
      result = value(rows.get(), 0, 0);
    }
    return static_cast<bool>(rows);
  }

  bool putSettingIfAbsent(const std::string& name, const std::string& text, bool& stored,
                          std::string& error) override {
    std::lock_guard lock(mutex_);
    Result rows =
        run("INSERT INTO admin_settings (name, value) VALUES ($1::text, $2::text) "
            "ON CONFLICT (name) DO NOTHING RETURNING name",
            {name, text}, error);
    stored = rows && PQntuples(rows.get()) == 1;
    return static_cast<bool>(rows);
  }

  std::unique_ptr<ReportCursor> openExport(const ReportFilter& filter,
                                           std::string& error) override {
    Conn conn = connectPostgres(conninfo_, /*limitStatements=*/false, error);
    if (!conn) {
      return nullptr;
    }
    const auto condition = filterCondition(filter, 0, SqlDialect::kPostgres);
    const std::string sql = exportQuery(SqlDialect::kPostgres, condition);
    std::vector<const char*> values;
    for (const auto& p : condition.params) {
      values.push_back(p.c_str());
    }
    if (PQsendQueryParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1 ||
        PQsetSingleRowMode(conn.get()) != 1) {
      error = pgErrorMessage(conn.get());
      return nullptr;
    }
    return std::make_unique<PgCursor>(std::move(conn));
  }

  std::unique_ptr<Store> openReader(std::string& error) override {
    auto reader = std::make_unique<PostgresStore>(conninfo_, /*limitStatements=*/false);
    if (!reader->connect(error) || !reader->prepare(error)) {
      return nullptr;
    }
    return reader;
  }

 private:
  bool connect(std::string& error) {
    conn_ = connectPostgres(conninfo_, limitStatements_, error);
    return conn_ != nullptr;
  }

  // The one reconnect rule: a call that finds the link down (the server restarted, the network
  // broke) connects again before it starts.
  bool ensureConnected(std::string& error) {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      return true;
    }
    if (connect(error) && prepare(error)) {
      return true;
    }
    conn_.reset();
    return false;
  }

  // Runs one statement outside a transaction with text parameters; nothing, with `error` set, on
  // failure. A link lost during the statement is connected again and the statement tried once
  // more, which is safe because it stands alone.
  Result run(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ensureConnected(error)) {
        return nullptr;
      }
      std::vector<const char*> values;
      std::vector<int> lengths;
      for (const auto& p : params) {
        values.push_back(p.c_str());
        lengths.push_back(static_cast<int>(p.size()));
      }
      Result result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), lengths.data(), nullptr, 0));
      const auto status = PQresultStatus(result.get());
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        return result;
      }
      error = pgErrorMessage(conn_.get());
      if (PQstatus(conn_.get()) == CONNECTION_OK) {
        return nullptr;  // the statement failed, not the link
      }
    }
    return nullptr;
  }

  bool command(const char* sql, std::string& error) {
    Result result(PQexec(conn_.get(), sql));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = pgErrorMessage(conn_.get());
      return false;
    }
    return true;
  }

  // Whether the transaction of server process `backend`, whose COMMIT reply was lost with the
  // connection, committed the rows `ids` after all. While that process lives its COMMIT may still
  // be under way, so its end is waited for first; then the rows are there or they never will be.
  // False, with `error` saying why, when they are not, or when that cannot be learnt in time.
  bool committedWithoutReply(int backend, const std::vector<std::int64_t>& ids,
                             std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + kLostCommitWait;
    std::string lookupError;
    for (;;) {
      Result running = run("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::integer",
                           {std::to_string(backend)}, lookupError);
      if (running && number(running.get(), 0, 0) == 0) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error += "; whether the reports were stored is unknown: " +
                 (running ? "the server process of the transaction still runs" : lookupError);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string list;
    for (const auto id : ids) {
      list += (list.empty() ? "" : ",") + std::to_string(id);
    }
    Result found = run("SELECT count(*) FROM reports WHERE id = ANY($1::bigint[])",
                       {"{" + list + "}"}, lookupError);
    if (!found) {
      error += "; whether the reports were stored is unknown: " + lookupError;
      return false;
    }
    return number(found.get(), 0, 0) == static_cast<std::int64_t>(ids.size());
  }

  // Leaves no transaction open; a broken connection is dropped so that the next call reconnects.
  void abandon() {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      return;
    }
    std::string ignored;
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      command("ROLLBACK", ignored);
    }
  }

  bool migrate(std::string& error) {
    // A migration may build an index over many rows, or wait for another instance's migration:
    // the writer's statement limit does not apply to it.
    if (!command("BEGIN", error) || !command("SET LOCAL statement_timeout = 0", error) ||
        !command(kMigrationLock, error) ||
        !command("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                 "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())",
                 error)) {
      abandon();
      return false;
    }
    const int current = schemaVersion();
    const auto steps = migrations();
    for (std::size_t i = static_cast<std::size_t>(current); i < steps.size(); ++i) {
      const std::string record =
          "INSERT INTO schema_migrations (version) VALUES (" + std::to_string(i + 1) + ")";
      if (!command(steps[i].c_str(), error) || !command(record.c_str(), error)) {
        error = "schema migration " + std::to_string(i + 1) + ": " + error;
        abandon();
        return false;
      }
    }
    if (!command("COMMIT", error)) {
      abandon();
      return false;
    }
    return true;
  }

  bool prepare(std::string& error) {
    std::string names;
    std::string marks;
    int n = 0;
    std::string detailNames;
    std::string detailMarks;
    for (auto name : kReportTextColumns) {
      if (isDetailColumn(name)) {
        detailNames += ", " + std::string(name);
        detailMarks += ", $" + std::to_string(++n) + "::text";
        continue;
      }
      names += (names.empty() ? "" : ", ") + std::string(name);
      marks += (marks.empty() ? "$" : ", $") + std::to_string(++n);
    }
    for (auto name : kReportFlagColumns) {
      names += ", " + std::string(name);
      marks += ", $" + std::to_string(++n);
    }
    const std::string insertSql = "WITH r AS (INSERT INTO reports (" + names + ") VALUES (" +
                                  marks + ") RETURNING id) INSERT INTO report_details (report_id" +
                                  detailNames + ") SELECT id" + detailMarks +
                                  " FROM r RETURNING report_id";
    Result result(PQprepare(conn_.get(), "insert_report", insertSql.c_str(), 0, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      error = pgErrorMessage(conn_.get());
      return false;
    }
    return true;
  }

  std::string conninfo_;
  bool limitStatements_;
  std::mutex mutex_;
  Conn conn_;
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, std::string& error) {
  auto store = std::make_unique<PostgresStore>(conninfo, /*limitStatements=*/true);
  if (!store->openAndMigrate(error)) {
    return nullptr;
  }
  return store;
}

}  // namespace netcheck
