#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "collector/store/audit.h"

namespace netcheck {

class Store;

// The collector's commands besides serving, named by the first argument. Each takes the
// arguments after its name, prints what it did or why not, and returns the exit status: 0 done,
// 1 failed, 2 a mistake in the arguments or a command that does not apply.

// backup --db LOCATION DEST: a consistent copy of a SQLite database, also while a collector
// writes to it, checked before the command says it is done. A PostgreSQL database is backed up
// with its own tools (pg_dump).
int runBackupCommand(const std::vector<std::string>& args);

// roster import FILE --db LOCATION: replaces the roster of schools expected to report with the
// CSV file's (nothing is imported from a file with an error; each is printed with its line).
// roster export --db LOCATION: writes the roster as CSV to standard output.
int runRosterCommand(const std::vector<std::string>& args);

// admin-password reset --db LOCATION [FILE]: a new administrator password, written to a new file
// that only this user may read; its hash replaces the stored one, which ends every session and
// remembered browser on every instance.
int runAdminPasswordCommand(const std::vector<std::string>& args);

// account add NAME --role administrator|viewer [--district D]... --db LOCATION, account list,
// account disable NAME, account reset-password NAME (each with --db): the team's accounts. add and
// reset-password write the new first password, alone, to `out`; messages go to `err`.
int runAccountCommand(const std::vector<std::string>& args, std::FILE* out = stdout,
                      std::FILE* err = stderr);

// Who the audit trail names for a change made by one of these commands: the user who ran it (the
// one sudo was called by, when it was), or "command line" when that cannot be told.
std::string commandLineActor();
// Records a change made by one of these commands in the audit trail, with the address "command
// line"; a failure to record is printed to `err` and does not undo the change.
void recordCommandLineChange(Store& store, AuditKind kind, const std::string& detail,
                             std::FILE* err = stderr);

}  // namespace netcheck
