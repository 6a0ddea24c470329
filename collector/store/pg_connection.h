#pragma once

#include <string>

#include "collector/store/pg_handles.h"

namespace netcheck {

// What the collector adds to a PostgreSQL connection when the administrator set nothing: a bound
// on connecting, and a bound on each statement, so that a database that hangs fails the writer's
// batch instead of holding it (and the rows waiting behind it) without end.
inline constexpr const char* kPgConnectTimeoutSeconds = "10";
inline constexpr const char* kPgStatementTimeout = "10s";

// Connects to the postgresql:// location. connect_timeout is added unless the location or
// PGCONNECT_TIMEOUT gives one. With `limitStatements`, statement_timeout is set for the session
// unless it already has one (from the location's options, PGOPTIONS, or the role's or database's
// settings); the writer wants it, while the dashboard's reads may take longer on a large database.
// Notices are kept off stderr and the session's time zone is UTC. Nothing, with `error` set, on
// failure.
db::PgConn connectPostgres(const std::string& location, bool limitStatements, std::string& error);

// libpq's last error message without its line end.
std::string pgErrorMessage(const PGconn* conn);

}  // namespace netcheck
