/*
 * Reaches a store's database directly, choosing SQLite when the location begins with "sqlite:" and
 * libpq otherwise. eachFirstColumn is the shared reader: it opens a fresh connection on each call,
 * hands the first column of each row to a callback, and copies the driver's error text on failure.
 * storeScalar and schemaCatalog are built on it, while runStoreSql writes through sqlite3_exec or
 * runPostgresSql. Catalog lines are folded and sorted, so two databases compare equal whatever
 * order their objects were made in.
 */
#include "testing/collector/store_sql.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include "collector/store/pg_handles.h"
#include "collector/store/sqlite_handles.h"
#include "testing/collector/pg_cluster.h"

namespace netcheck::testing {
namespace {

// Stripped before the path reaches sqlite3_open_v2: "sqlite:/tmp/a.db" opens "/tmp/a.db".
constexpr std::string_view kSqlitePrefix = "sqlite:";

// The catalog of schema.h's view, one object a row in the first column.
constexpr const char* kSqliteCatalog =
    "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '') FROM sqlite_master";
// Each UNION ALL branch starts its rows with a kind word (relation, column, index, constraint,
// trigger, function), so sorted lines group by kind. All branches but the trigger one are limited
// to current_schema(); triggers are filtered only by tgisinternal. COALESCE to '-' keeps a column
// with no default from turning its whole concatenated line into NULL.
constexpr const char* kPostgresCatalog =
    "WITH ns AS (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
    "SELECT 'relation ' || c.relkind::text || ' ' || c.relname FROM pg_class c "
    "WHERE c.relnamespace = (SELECT oid FROM ns) "
    "UNION ALL SELECT 'column ' || table_name || '.' || column_name || ' ' || ordinal_position || "
    "' ' || data_type || ' ' || is_nullable || ' ' || COALESCE(column_default, '-') || ' ' || "
    "is_identity FROM information_schema.columns WHERE table_schema = current_schema() "
    "UNION ALL SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = current_schema() "
    "UNION ALL SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' || "
    "pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace = (SELECT oid FROM ns) "
    "UNION ALL SELECT 'trigger ' || pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal "
    "UNION ALL SELECT 'function ' || proname || ' ' || prosrc FROM pg_proc "
    "WHERE pronamespace = (SELECT oid FROM ns)";

// Anything without the prefix, an empty location included, is treated as a PostgreSQL connection
// string.
bool isSqlite(const std::string& location) {
  return location.starts_with(kSqlitePrefix);
}

// The open's result is not checked here; a failed open shows up as an error from the first
// statement run on the handle.
db::SqliteDb openSqlite(const std::string& location, int flags) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(location.substr(kSqlitePrefix.size()).c_str(), &raw, flags, nullptr);
  return db::SqliteDb(raw);
}

// Calls `onRow` with the first column of each row of `sql`, as text; false when it fails.
bool eachFirstColumn(const std::string& location, const std::string& sql,
                     const std::function<void(std::string)>& onRow, std::string& error) {
  // Opened read-only, so nothing run through this reader can change a SQLite store.
  if (isSqlite(location)) {
    const auto db = openSqlite(location, SQLITE_OPEN_READONLY);
    sqlite3_stmt* raw = nullptr;
    // Length -1 reads up to the terminating NUL; only the first statement in `sql` is prepared,
    // since the tail pointer is not asked for.
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db.get());
      return false;
    }
    const db::SqliteStmt stmt(raw);
    int rc = 0;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt.get(), 0);
      // A NULL column comes back as a null pointer and is passed on as the empty text.
      onRow(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    // The loop stops on DONE after the last row or on any error code; only an error is reported,
    // after the rows before it were already delivered.
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db.get());
      return false;
    }
    return true;
  }
  // A new connection on each call; a failed connect is not checked on its own and shows as a
  // result status other than TUPLES_OK below.
  const db::PgConn conn(PQconnectdb(location.c_str()));
  const db::PgResult result(PQexec(conn.get(), sql.c_str()));
  // Only a row-returning result counts, so a statement that returns no row set is reported as a
  // failure here.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    error = PQerrorMessage(conn.get());
    return false;
  }
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    // PQgetvalue gives "" for NULL, matching the SQLite branch.
    onRow(PQgetvalue(result.get(), row, 0));
  }
  return true;
}

// Turns each run of white space into one space and drops leading and trailing ones: "
// CREATE\tTABLE\n t " becomes "CREATE TABLE t".
std::string foldWhiteSpace(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

}  // namespace

bool runStoreSql(const std::string& location, const std::string& sql, std::string& error) {
  if (isSqlite(location)) {
    // CREATE makes a SQLite file that does not exist yet; sqlite3_exec runs every statement in the
    // text in order and stops at the first failing one.
    const auto db = openSqlite(location, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // With no message from SQLite, a fixed text still leaves `error` non-empty.
      error = message != nullptr ? message : "sqlite3_exec failed";
      sqlite3_free(message);
      return false;
    }
    return true;
  }
  return runPostgresSql(location, sql, error);
}

std::optional<std::int64_t> storeScalar(const std::string& location, const std::string& sql) {
  std::optional<std::int64_t> out;
  std::string error;
  const bool ran = eachFirstColumn(
      location, sql,
      [&](const std::string& text) {
        // Only the first row is kept; later rows are read and ignored.
        if (!out) {
          // std::stoll reads a leading number ("7 x" gives 7) and throws on text that does not
          // start with one.
          out = text.empty() ? 0 : std::stoll(text);  // NULL reads as 0
        }
      },
      error);
  // A query that ran but returned no rows also gives nothing, just as a failure does.
  return ran ? out : std::nullopt;
}

std::vector<std::string> schemaCatalog(const std::string& location, std::string& error) {
  std::vector<std::string> lines;
  if (!eachFirstColumn(
          location, isSqlite(location) ? kSqliteCatalog : kPostgresCatalog,
          [&](const std::string& text) { lines.push_back(foldWhiteSpace(text)); }, error)) {
    // Lines gathered before a failure are dropped, so the result is all or nothing.
    return {};
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string storeFixtureSql(const std::string& dir, int version, const std::string& kind) {
  // Version 3 with kind "sqlite" reads DIR/v3.sqlite.sql; a missing file copies nothing, so the
  // result is empty.
  std::ifstream in(dir + "/v" + std::to_string(version) + "." + kind + ".sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace netcheck::testing
