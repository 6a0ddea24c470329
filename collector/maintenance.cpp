#include "collector/maintenance.h"

#include <sys/stat.h>

#include <cstdio>

#include "collector/store/backup.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

constexpr const char* kBackupUsage =
    "Usage: netcheck-collector backup --db LOCATION DEST\n"
    "Writes a consistent copy of the SQLite database LOCATION (sqlite:PATH) to the new file DEST,\n"
    "also while the collector runs, and checks the copy. Restore it by stopping the collector\n"
    "and putting the copy in the database's place.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "netcheck-collector backup: %s\n%s", message.c_str(), kBackupUsage);
  return 2;
}

}  // namespace

int runBackupCommand(const std::vector<std::string>& args) {
  std::string location;
  std::string destination;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kBackupUsage, stdout);
      return 0;
    }
    if (arg.starts_with("--db=")) {
      location = arg.substr(5);
    } else if (arg == "--db" && i + 1 < args.size()) {
      location = args[++i];
    } else if (arg.starts_with("-") || !destination.empty()) {
      return usageError("unexpected argument '" + arg + "'");
    } else {
      destination = arg;
    }
  }
  if (location.empty() || destination.empty()) {
    return usageError("it needs --db LOCATION and DEST");
  }
  if (!location.starts_with("sqlite:")) {
    std::fprintf(stderr,
                 "netcheck-collector backup: %s is not a SQLite database; back up PostgreSQL "
                 "with pg_dump, for example: pg_dump -Fc -f netcheck.dump DBNAME\n",
                 redactDatabaseLocation(location).c_str());
    return 2;
  }
  umask(077);  // the copy holds every report and the administrator's password hash
  std::string error;
  if (!backupSqliteDatabase(location.substr(7), destination, error)) {
    std::fprintf(stderr, "netcheck-collector backup: %s\n", error.c_str());
    return 1;
  }
  std::printf("netcheck-collector backup: %s written and checked (integrity ok)\n",
              destination.c_str());
  return 0;
}

}  // namespace netcheck
