#pragma once

#include <string>

namespace netcheck {

// Writes a consistent copy of the SQLite database at `path` to `destination`, where nothing may
// be yet (no file, no symlink), and checks the copy with PRAGMA integrity_check. The copy is made
// in one read transaction (VACUUM INTO), so the collector may go on committing reports meanwhile:
// the copy holds every report committed before it began. It is written, mode 0600, in a new
// private folder beside `destination` and moved into place only if nothing has appeared there
// meanwhile. On failure, with `error` set, no copy is left.
bool backupSqliteDatabase(const std::string& path, const std::string& destination,
                          std::string& error);

}  // namespace netcheck
