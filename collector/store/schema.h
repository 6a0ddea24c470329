#pragma once

#include <string>
#include <vector>

#include "collector/store/columns.h"

namespace netcheck {

// The store's schema versions in order, in the dialect's SQL; step N brings a database from
// version N-1 to N. A database is brought up to date in one transaction, each step with its version
// row, so that a failed step leaves it at the version it had. Version 1 makes the reports table
// from the report's columns (store.h), version 2 the dashboard's settings, version 3 the details
// table and the summary tables kept by a trigger, version 4 the counts per quarter hour, version 5
// drops the raw body, version 6 makes the roster and its aliases. A new
// version is one more step at the end, and one more pair of databases in testdata/ built as that
// version leaves them (vN.sqlite.sql, vN.postgresql.sql), from which the upgrade tests start.
std::vector<std::string> schemaMigrations(SqlDialect dialect);

// The version this collector brings a database to: the number of steps.
int latestSchemaVersion();

// Why a database of schema version `found`, newer than latestSchemaVersion(), is not opened.
std::string newerSchemaMessage(int found);

}  // namespace netcheck
