#pragma once

#include <sqlite3.h>

#include "collector/store/c_handle.h"

namespace netcheck::db {

// Owning handles of SQLite's C objects.
using SqliteDb = CHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = CHandle<sqlite3_stmt, sqlite3_finalize>;

}  // namespace netcheck::db
