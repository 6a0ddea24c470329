#pragma once

#include <string>
#include <vector>

#include "collector/store/columns.h"

namespace netcheck {

// The store's schema versions in order, in the dialect's SQL: each runs in its own transaction
// with its version row. Version 1 makes the reports table from the report's columns (store.h),
// version 2 the dashboard's settings, version 3 the details table and the summary tables kept by
// a trigger, version 4 the counts per quarter hour.
std::vector<std::string> schemaMigrations(SqlDialect dialect);

}  // namespace netcheck
