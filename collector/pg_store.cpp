// Reports in a PostgreSQL database shared by several collector instances. Every statement goes
// through parameters; the server commits with its default synchronous_commit, so a COMMIT that
// returned is on disk.

#include <memory>
#include <string>

#include "collector/dashboard/dashboard_store.h"
#include "collector/db_handles.h"
#include "collector/pg_connection.h"
#include "collector/store.h"

namespace netcheck {
namespace {

using Conn = db::PgConn;
using Result = db::PgResult;

// Any 64-bit constant of ours: the advisory lock that serialises migrations across instances.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7301964530112345601)";

// Builds ", col TYPE NOT NULL" for each text column and then each flag column, in the same order
// that prepare and listAfter use. received_at gets TIMESTAMPTZ, the other texts TEXT, and the
// flags BOOLEAN.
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

// Step i is schema version i + 1, and migrate runs only the steps past the stored version. A new
// step goes at the end, and existing steps keep their place.
std::vector<std::string> migrations() {
  return {
      "CREATE TABLE reports (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" + columnsDdl() +
          ");"
          "CREATE INDEX reports_received_at ON reports (received_at);"
          "CREATE INDEX reports_school ON reports (school);"
          "CREATE INDEX reports_source_ip ON reports (source_ip);",
      // The dashboard's settings, such as the administrator's password hash.
      "CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
  };
}

class PostgresStore final : public ReportStore {
 public:
  explicit PostgresStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // limitStatements puts the writer's statement limit on this connection; migrate lifts it for its
  // own transaction.
  bool connect(std::string& error) {
    conn_ = connectPostgres(conninfo_, /*limitStatements=*/true, error);
    return conn_ != nullptr;
  }

  // migrate must run before prepare, because the prepared statements name the reports table that
  // migrate creates.
  bool openAndMigrate(std::string& error) {
    return connect(error) && migrate(error) && prepare(error);
  }

  // All rows go in one transaction, and ids receive the new ids in row order. On any failure ids
  // is emptied and the transaction is rolled back, so none of the batch stays stored.
  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    ids.clear();
    if (!ensureConnected(error) || !command("BEGIN", error)) {
      return false;
    }
    // One parameter per column, texts first and flags after, matching the placeholders that
    // prepare numbered.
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
        // Flags go as text "t" or "f", which PostgreSQL reads as boolean. The format array is
        // value-initialised, so every parameter is sent as text.
        values[i] = flag ? "t" : "f";
        lengths[i] = 1;
        ++i;
      }
      Result result(PQexecPrepared(conn_.get(), "insert_report", static_cast<int>(kParams),
                                   values.data(), lengths.data(), formats.data(), 0));
      // RETURNING id must give exactly one row for each inserted report.
      if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        error = pgErrorMessage(conn_.get());
        abandon();
        ids.clear();
        return false;
      }
      // The result is in text format, so the id arrives as decimal text.
      ids.push_back(std::stoll(PQgetvalue(result.get(), 0, 0)));
    }
    if (!command("COMMIT", error)) {
      abandon();
      ids.clear();
      return false;
    }
    return true;
  }

  // Returns up to limit reports with id greater than afterId, in ascending id order. The caller
  // passes the last id it received to get the next page.
  bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                 std::string& error) override {
    out.clear();
    if (!ensureConnected(error)) {
      return false;
    }
    const std::string after = std::to_string(afterId);
    const std::string count = std::to_string(limit);
    const char* values[] = {after.c_str(), count.c_str()};
    // Both numbers are passed as text and cast to bigint by the statement.
    Result result(PQexecPrepared(conn_.get(), "list_reports", 2, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      error = pgErrorMessage(conn_.get());
      return false;
    }
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      std::vector<std::string> texts;
      std::array<bool, kReportFlagColumns.size()> flags{};
      for (std::size_t i = 0; i < kReportTextColumns.size(); ++i) {
        // Column 0 is id, the texts follow from column 1, then the flags.
        const int column = static_cast<int>(i) + 1;
        texts.emplace_back(PQgetvalue(result.get(), r, column),
                           static_cast<std::size_t>(PQgetlength(result.get(), r, column)));
      }
      for (std::size_t i = 0; i < flags.size(); ++i) {
        const int column = static_cast<int>(1 + kReportTextColumns.size() + i);
        // A boolean in a text-format result is "t" or "f".
        flags[i] = PQgetvalue(result.get(), r, column)[0] == 't';
      }
      out.push_back({std::stoll(PQgetvalue(result.get(), r, 0)), reportFromColumns(texts, flags)});
    }
    return true;
  }

  // Returns 0 both for an empty migration table and for any failure.
  int schemaVersion() override {
    std::string error;
    if (!ensureConnected(error)) {
      return 0;
    }
    // COALESCE turns the NULL MAX of an empty table into 0.
    Result result(PQexec(conn_.get(), "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
      return 0;
    }
    return std::stoi(PQgetvalue(result.get(), 0, 0));
  }

  std::unique_ptr<DashboardStore> openDashboardStore(std::string& error) override {
    return openPostgresDashboardStore(conninfo_, error);
  }

 private:
  // After the server restarted or the link broke, the next call connects again.
  bool ensureConnected(std::string& error) {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      return true;
    }
    // A new session has no prepared statements, so reconnecting prepares them again; it does not
    // migrate.
    if (connect(error) && prepare(error)) {
      return true;
    }
    conn_.reset();
    return false;
  }

  // PGRES_TUPLES_OK is accepted as well, because the advisory-lock SELECT returns a row.
  bool command(const char* sql, std::string& error) {
    Result result(PQexec(conn_.get(), sql));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = pgErrorMessage(conn_.get());
      return false;
    }
    return true;
  }

  // Leaves no transaction open; a broken connection is dropped so that the next call reconnects.
  void abandon() {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      return;
    }
    std::string ignored;
    // ROLLBACK is sent only while a transaction is open, and its own error is discarded.
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      command("ROLLBACK", ignored);
    }
  }

  // Everything runs in one transaction. A failed step leaves both the tables and schema_migrations
  // as they were, and the transaction lock is released at COMMIT or ROLLBACK.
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
    // Read after taking the lock, so an instance that waited sees the version that the other
    // instance committed.
    const int current = schemaVersion();
    const auto steps = migrations();
    // For example, at version 1 with two steps only steps[1] runs, and it records version 2.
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
    std::string selectList = "id";
    int n = 0;
    for (auto name : kReportTextColumns) {
      names += (names.empty() ? "" : ", ") + std::string(name);
      marks += (marks.empty() ? "$" : ", $") + std::to_string(++n);
      // received_at is read back as UTC text with microseconds and a Z, so listAfter handles it as
      // one more text column.
      selectList += name == "received_at" ? ", to_char(received_at AT TIME ZONE 'UTC', "
                                            "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"
                                          : ", " + std::string(name);
    }
    for (auto name : kReportFlagColumns) {
      names += ", " + std::string(name);
      marks += ", $" + std::to_string(++n);
      selectList += ", " + std::string(name);
    }
    const std::string insertSql =
        "INSERT INTO reports (" + names + ") VALUES (" + marks + ") RETURNING id";
    const std::string listSql =
        "SELECT " + selectList + " FROM reports WHERE id > $1::bigint ORDER BY id LIMIT $2::bigint";
    for (const auto& [name, sql] :
         {std::pair<const char*, const std::string&>{"insert_report", insertSql},
          {"list_reports", listSql}}) {
      // A name can be prepared only once per session; this runs only right after a new connection.
      Result result(PQprepare(conn_.get(), name, sql.c_str(), 0, nullptr));
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        error = pgErrorMessage(conn_.get());
        return false;
      }
    }
    return true;
  }

  std::string conninfo_;
  Conn conn_;
};

}  // namespace

// Returns nullptr with error set if connecting, migrating or preparing fails.
std::unique_ptr<ReportStore> openPostgresStore(const std::string& conninfo, std::string& error) {
  auto store = std::make_unique<PostgresStore>(conninfo);
  if (!store->openAndMigrate(error)) {
    return nullptr;
  }
  return store;
}

}  // namespace netcheck
