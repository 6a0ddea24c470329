// Reports in a PostgreSQL database shared by several collector instances. Every statement goes
// through parameters; the server commits with its default synchronous_commit, so a COMMIT that
// returned is on disk.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "collector/store/columns.h"
#include "collector/store/pg_connection.h"
#include "collector/store/pg_handles.h"
#include "collector/store/schema.h"
#include "collector/store/sql_dialect.h"
#include "collector/store/sql_store.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

using Conn = db::PgConn;
using Result = db::PgResult;

// How long the outcome of a transaction whose COMMIT reply was lost is waited for at most.
constexpr auto kLostCommitWait = std::chrono::seconds(60);

std::string value(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::int64_t number(const PGresult* result, int row, int column) {
  const std::string text = value(result, row, column);
  return text.empty() ? 0 : std::stoll(text);
}

class PgRow final : public SqlRow {
 public:
  PgRow(const PGresult* result, int row) : result_(result), row_(row) {}
  std::string text(int column) const override { return value(result_, row_, column); }
  std::int64_t number(int column) const override { return netcheck::number(result_, row_, column); }
  bool flag(int column) const override { return PQgetvalue(result_, row_, column)[0] == 't'; }

 private:
  const PGresult* result_;
  int row_;
};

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
        out.push_back(readReport(PgRow(result.get(), 0)));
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

// PostgreSQL's side of the SQL store.
class PostgresDatabase final : public SqlDatabase {
 public:
  // The writer's connection bounds each statement; a reader's does not.
  PostgresDatabase(std::string conninfo, bool limitStatements)
      : conninfo_(std::move(conninfo)), limitStatements_(limitStatements) {}

  bool openAndMigrate(std::string& error) {
    return connect(error) && migrateSchema(*this, error) && prepare(error);
  }

  const SqlDialect& dialect() const override { return postgresDialect(); }

  // Inside transaction(), a lost link fails the statements, as run() does.
  bool execute(std::string_view sql, std::string& error) override {
    if (inTransaction_ && PQstatus(conn_.get()) != CONNECTION_OK) {
      error = "the connection to the database was lost during the transaction";
      return false;
    }
    return (inTransaction_ || ensureConnected(error)) && command(std::string(sql).c_str(), error);
  }

  bool query(const std::string& sql, std::span<const SqlValue> params, const SqlRowHandler& onRow,
             std::string& error) override {
    std::vector<std::string> texts;
    for (const auto& param : params) {
      const auto* number = std::get_if<std::int64_t>(&param);
      texts.push_back(number != nullptr ? std::to_string(*number) : std::get<std::string>(param));
    }
    Result rows = run(sql, texts, error);
    if (!rows) {
      return false;
    }
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
      onRow(PgRow(rows.get(), r));
    }
    return true;
  }

  // A row the database refuses for what it holds (a data exception, a broken constraint, a value
  // past a limit such as the btree's row size) fails alone: the transaction is rolled back and the
  // batch run again without it, so the other reports of the batch are still stored.
  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    std::vector<bool> refused(rows.size(), false);
    for (;;) {
      ids.clear();
      std::optional<std::size_t> bad;
      if (!insertOnce(rows, refused, ids, bad, error)) {
        return false;
      }
      if (!bad) {
        return true;
      }
      refused[*bad] = true;
    }
  }

  bool transaction(const std::function<bool(std::string& error)>& body,
                   std::string& error) override {
    if (!ensureConnected(error) || !command("BEGIN", error)) {
      abandon();
      return false;
    }
    inTransaction_ = true;
    const bool committed = body(error) && command("COMMIT", error);
    inTransaction_ = false;
    if (!committed) {
      abandon();
    }
    return committed;
  }

  std::unique_ptr<ReportCursor> openCursor(const std::string& sql,
                                           const std::vector<std::string>& params,
                                           std::string& error) override {
    Conn conn = connectPostgres(conninfo_, /*limitStatements=*/false, error);
    if (!conn) {
      return nullptr;
    }
    std::vector<const char*> values;
    for (const auto& p : params) {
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

  std::unique_ptr<SqlDatabase> openReader(std::string& error) override {
    auto reader = std::make_unique<PostgresDatabase>(conninfo_, /*limitStatements=*/false);
    if (!reader->connect(error) || !reader->prepare(error)) {
      return nullptr;
    }
    return reader;
  }

 private:
  // Whether a failed statement's SQLSTATE blames the row's values rather than the database.
  static bool rowAtFault(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string_view klass = state != nullptr ? std::string_view(state).substr(0, 2) : "";
    return klass == "22" || klass == "23" || klass == "54";
  }

  // One try of the batch without the rows marked refused (their ids 0). When a row is at fault,
  // the transaction is rolled back and `bad` names it; true then, with nothing stored.
  bool insertOnce(std::span<const ReportRow> rows, const std::vector<bool>& refused,
                  std::vector<std::int64_t>& ids, std::optional<std::size_t>& bad,
                  std::string& error) {
    if (!ensureConnected(error) || !command("BEGIN", error)) {
      return false;
    }
    constexpr std::size_t kParams = kReportTextColumns.size() + kReportFlagColumns.size();
    for (std::size_t n = 0; n < rows.size(); ++n) {
      if (refused[n]) {
        ids.push_back(0);
        continue;
      }
      const auto& row = rows[n];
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
        const bool alone = PQstatus(conn_.get()) == CONNECTION_OK && rowAtFault(result.get());
        abandon();
        if (alone) {
          bad = n;
          return true;
        }
        return false;
      }
      ids.push_back(std::stoll(PQgetvalue(result.get(), 0, 0)));
    }
    const int backend = PQbackendPID(conn_.get());
    if (!command("COMMIT", error)) {
      // With the connection gone, the server may have committed before its reply was lost.
      const bool replyLost = PQstatus(conn_.get()) != CONNECTION_OK;
      abandon();
      std::vector<std::int64_t> stored;
      for (const auto id : ids) {
        if (id != 0) {
          stored.push_back(id);
        }
      }
      return replyLost && committedWithoutReply(backend, stored, error);
    }
    return true;
  }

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

  // Runs one statement with text parameters; nothing, with `error` set, on failure. Outside a
  // transaction, a link lost during the statement is connected again and the statement tried once
  // more, which is safe because it stands alone; inside one (see transaction), the statement fails.
  Result run(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
    for (int attempt = 0; attempt < (inTransaction_ ? 1 : 2); ++attempt) {
      if (inTransaction_ && PQstatus(conn_.get()) != CONNECTION_OK) {
        error = "the connection to the database was lost during the transaction";
        return nullptr;
      }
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
      list += list.empty() ? "" : ",";
      list += std::to_string(id);  // appended: GCC 12's -Wrestrict misfires on "," + ... inlined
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

  // The report and its details in one statement, its parameters in the order of reportTexts and
  // reportFlags.
  bool prepare(std::string& error) {
    std::string marks;
    std::string detailMarks;
    std::size_t n = 0;
    for (auto name : kReportTextColumns) {
      std::string mark = "$";
      mark += std::to_string(++n);
      if (isDetailColumn(name)) {
        detailMarks += ", " + mark + "::text";
      } else {
        marks += (marks.empty() ? "" : ", ") + mark;
      }
    }
    for (std::size_t i = 0; i < kReportFlagColumns.size(); ++i) {
      marks += ", $";
      marks += std::to_string(++n);
    }
    const std::string insertSql =
        "WITH r AS (INSERT INTO reports (" + insertColumns(false) + ") VALUES (" + marks +
        ") RETURNING id) INSERT INTO report_details (report_id, " + insertColumns(true) +
        ") SELECT id" + detailMarks + " FROM r RETURNING report_id";
    Result result(PQprepare(conn_.get(), "insert_report", insertSql.c_str(), 0, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      error = pgErrorMessage(conn_.get());
      return false;
    }
    return true;
  }

  std::string conninfo_;
  bool limitStatements_;
  Conn conn_;
  bool inTransaction_ = false;  // within transaction()
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, std::string& error) {
  auto database = std::make_unique<PostgresDatabase>(conninfo, /*limitStatements=*/true);
  if (!database->openAndMigrate(error)) {
    return nullptr;
  }
  return makeSqlStore(std::move(database));
}

}  // namespace netcheck
