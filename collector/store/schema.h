#pragma once

#include <string>

namespace netcheck {

class SqlDatabase;

// The store's schema version: the number of steps that each database's dialect gives
// (SqlDialect::migrations). Step N brings a database from version N-1 to N: version 1 makes the
// reports table, version 2 the dashboard's settings, version 3 the details table and the summary
// tables kept by a trigger, version 4 the counts per quarter hour, version 5 drops the raw body,
// version 6 makes the roster and its aliases, version 7 the accounts, version 8 the audit
// trail. The steps are fixed text: a
// step, once released, is never changed, and never built from today's columns, so that a fresh
// database (steps 1 to N) and an upgraded one (steps K to N) agree. A new version is one more step
// at the end in each database's file, this number raised, and one more pair of databases in
// testdata/ built as that version leaves them (vN.sqlite.sql, vN.postgresql.sql), from which the
// upgrade tests start.
inline constexpr int kSchemaVersion = 8;

// The highest version recorded in schema_migrations (0 when none), as one row of one column.
inline constexpr const char* kSchemaVersionQuery =
    "SELECT COALESCE(MAX(version), 0) FROM schema_migrations";

// The version this collector brings a database to.
int latestSchemaVersion();

// Why a database of schema version `found`, newer than latestSchemaVersion(), is not opened.
std::string newerSchemaMessage(int found);

// Brings the database's schema up to date in one transaction, each step with its version row, so
// that a failed step leaves it at the version it had. The dialect's upgrade lock comes first, so
// that of several collectors starting at once only one upgrades and the others find it done. A
// database newer than this collector is left as it is, and an error says so.
bool migrateSchema(SqlDatabase& database, std::string& error);

}  // namespace netcheck
