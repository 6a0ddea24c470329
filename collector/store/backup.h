#pragma once

#include <string>

namespace netcheck {

// Writes a consistent copy of the SQLite database at `path` to `destination`, a file that must
// not exist yet, and checks the copy with PRAGMA integrity_check. The copy is made in one read
// transaction (VACUUM INTO), so the collector may go on committing reports meanwhile: the copy
// holds every report committed before it began. On failure, with `error` set, no copy is left.
bool backupSqliteDatabase(const std::string& path, const std::string& destination,
                          std::string& error);

}  // namespace netcheck
