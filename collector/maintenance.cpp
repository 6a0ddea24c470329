/*
 * Runs the collector's maintenance commands: backup, roster import and export, and admin-password
 * reset. Each command parses its arguments with readCommandArgs and answers --help with its usage
 * text and status 0. An argument mistake gets the usage text and status 2. Roster and password
 * commands then open the store named by --db, do their work and record it in the audit trail
 * through recordCommandLineChange, which names the user from commandLineActor. Messages that may
 * quote the database location pass through redactSecrets before they are printed.
 */
#include "collector/maintenance.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

#include "collector/dashboard/audit_trail.h"
#include "collector/dashboard/password.h"
#include "collector/dashboard/roster_pages.h"
#include "collector/options.h"
#include "collector/roster/roster_csv.h"
#include "collector/store/backup.h"
#include "collector/store/location.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

constexpr const char* kBackupUsage =
    "Usage: netcheck-collector backup --db LOCATION DEST\n"
    "Writes a consistent copy of the SQLite database LOCATION (sqlite:PATH) to the new file DEST,\n"
    "also while the collector runs, and checks the copy. Restore it by stopping the collector\n"
    "and putting the copy in the database's place.\n";

constexpr const char* kRosterUsage =
    "Usage: netcheck-collector roster import FILE --db LOCATION\n"
    "       netcheck-collector roster export --db LOCATION > FILE\n"
    "import replaces the roster, the schools expected to report, with those of the CSV file FILE\n"
    "(UTF-8 or GB18030; a header naming 学校 or name, 区县 or district, and optionally 代码 or\n"
    "code). A file with an error imports nothing. export writes the roster as CSV.\n";

// Prints the command name, the problem and then the full usage text, and returns 2, the status for
// an argument mistake.
int usageError(const char* command, const char* usage, const std::string& message) {
  std::fprintf(stderr, "netcheck-collector %s: %s\n%s", command, message.c_str(), usage);
  return 2;
}

// A command's arguments: --db LOCATION (or --db=LOCATION) and the words around it.
struct CommandArgs {
  // Set by --help or -h in any position; every command checks it first, so help wins over other
  // argument mistakes.
  bool help = false;
  std::string location;
  std::vector<std::string> words;
  // Holds the last unknown dash argument; earlier ones are overwritten.
  std::optional<std::string> unexpected;
};

CommandArgs readCommandArgs(const std::vector<std::string>& args) {
  CommandArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg.starts_with("--db=")) {
      out.location = arg.substr(5);
    } else if (arg == "--db" && i + 1 < args.size()) {
      out.location = args[++i];
    } else if (arg.starts_with("-")) {
      out.unexpected = arg;
    } else {
      out.words.push_back(arg);
    }
  }
  return out;
}

// The whole file, unless it is larger than `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit,
                                         std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  // Asks for one byte past the limit, which tells a file of exactly `limit` bytes from a larger
  // one without first looking up its size.
  std::string text(limit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  // gcount is the number of bytes actually read, so a shorter file is cut to its length. End of
  // file sets failbit, not badbit, so it is not an error.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > limit) {
    // Whole MiB, rounded down: a limit of 5242880 bytes would print "5 MB".
    error = path + " is larger than " + std::to_string(limit / (std::size_t{1024} * 1024)) + " MB";
    return std::nullopt;
  }
  return text;
}

// Parses the whole file before opening the database, so a file with any error leaves the roster
// untouched. The audit detail records the school count, the district count and the SHA-256 of the
// raw bytes.
int importRoster(const std::string& path, const std::string& location) {
  std::string error;
  const auto bytes = readSmallFile(path, kMaxRosterFileBytes, error);
  if (!bytes) {
    std::fprintf(stderr, "netcheck-collector roster: %s\n", error.c_str());
    return 1;
  }
  auto file = parseRosterCsv(*bytes);
  if (!file.errors.empty()) {
    for (const auto& problem : file.errors) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), problem.c_str());
    }
    std::fprintf(stderr, "netcheck-collector roster: nothing imported\n");
    return 1;
  }
  auto store = openStore(location, error);
  // Either failure goes through redactSecrets, because the error may quote the location with its
  // password.
  if (!store || !store->replaceRoster(file.schools, error)) {
    std::fprintf(stderr, "netcheck-collector roster: %s\n", redactSecrets(error, location).c_str());
    return 1;
  }
  recordCommandLineChange(*store, AuditKind::kRosterImport,
                          "导入名单 " + path + "：" + std::to_string(file.schools.size()) +
                              " 所学校，" + std::to_string(countDistricts(file.schools)) +
                              " 个区县，SHA-256 " + sha256Hex(*bytes));
  // Printed only after the audit attempt, whose failure does not change this success status.
  std::printf("netcheck-collector roster: %zu schools imported\n", file.schools.size());
  return 0;
}

int exportRoster(const std::string& location) {
  std::string error;
  std::vector<RosterSchool> schools;
  auto store = openStore(location, error);
  if (!store || !store->listRoster(schools, error)) {
    std::fprintf(stderr, "netcheck-collector roster: %s\n", redactSecrets(error, location).c_str());
    return 1;
  }
  const std::string csv = writeRosterCsv(schools);
  // Recorded before the CSV is written, so an export whose output fails is still in the audit
  // trail.
  recordCommandLineChange(*store, AuditKind::kExport,
                          "名单 CSV：" + std::to_string(schools.size()) + " 行");
  // Status 1 if writing or flushing standard output fails, for example on a full disk.
  return std::fwrite(csv.data(), 1, csv.size(), stdout) == csv.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}

}  // namespace

int runRosterCommand(const std::vector<std::string>& args) {
  const auto given = readCommandArgs(args);
  if (given.help) {
    std::fputs(kRosterUsage, stdout);
    return 0;
  }
  if (given.unexpected) {
    return usageError("roster", kRosterUsage, "unexpected argument '" + *given.unexpected + "'");
  }
  if (given.location.empty()) {
    return usageError("roster", kRosterUsage, "it needs --db LOCATION");
  }
  // Words are positional: import needs exactly its file and export nothing else; any other shape
  // falls through to the usage error.
  if (given.words.size() == 2 && given.words[0] == "import") {
    return importRoster(given.words[1], given.location);
  }
  if (given.words.size() == 1 && given.words[0] == "export") {
    return exportRoster(given.location);
  }
  return usageError("roster", kRosterUsage, "it needs 'import FILE' or 'export'");
}

namespace {

constexpr const char* kAdminPasswordUsage =
    "Usage: netcheck-collector admin-password reset --db LOCATION [FILE]\n"
    "Sets a new administrator password for the dashboard of the database LOCATION and writes it\n"
    "to the new file FILE (mode 0600; by default DBPATH.admin-password-reset-TIME beside a SQLite\n"
    "database, ./netcheck-admin-password-reset-TIME otherwise). Every session and remembered\n"
    "browser ends within a second on every collector of that database. A collector started with\n"
    "--admin-password-file sets that file's first line again at its next start or SIGHUP: for\n"
    "such a collector, change that line instead.\n";

}  // namespace

int runAdminPasswordCommand(const std::vector<std::string>& args) {
  const auto given = readCommandArgs(args);
  if (given.help) {
    std::fputs(kAdminPasswordUsage, stdout);
    return 0;
  }
  if (given.unexpected) {
    return usageError("admin-password", kAdminPasswordUsage,
                      "unexpected argument '" + *given.unexpected + "'");
  }
  // empty() is tested before words[0] is read, and a third word is rejected.
  if (given.location.empty() || given.words.empty() || given.words[0] != "reset" ||
      given.words.size() > 2) {
    return usageError("admin-password", kAdminPasswordUsage, "it needs reset --db LOCATION");
  }
  std::string file;
  if (given.words.size() == 2) {
    file = given.words[1];
  } else {
    // 32 bytes hold the 16-character stamp and its terminator.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // A UTC stamp in the form YYYYMMDDTHHMMSSZ, so resets made in different seconds get different
    // file names.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string beside = defaultAdminPasswordFile(given.location);
    // An empty default, given for a location that is not a SQLite file, falls back to the current
    // directory.
    file = (beside.empty() ? std::string("./netcheck-admin-password") : beside) + "-reset-" + stamp;
  }
  std::string error;
  auto store = openStore(given.location, error);
  // A failure to open the store or to reset the password prints the redacted error and returns 1
  // with no audit record.
  if (!store || !resetAdminPassword(*store, file, kPasswordHashIterations, error)) {
    std::fprintf(stderr, "netcheck-collector admin-password: %s\n",
                 redactSecrets(error, given.location).c_str());
    return 1;
  }
  recordCommandLineChange(*store, AuditKind::kAccountChange,
                          std::string("重置账号 ") + kAdminAccount + " 的密码");
  std::printf(
      "netcheck-collector admin-password: the new password is in %s (only this user may "
      "read it); every session has ended\n",
      file.c_str());
  return 0;
}

int runBackupCommand(const std::vector<std::string>& args) {
  const auto given = readCommandArgs(args);
  if (given.help) {
    std::fputs(kBackupUsage, stdout);
    return 0;
  }
  if (given.unexpected || given.words.size() > 1) {
    return usageError(
        "backup", kBackupUsage,
        "unexpected argument '" + given.unexpected.value_or(given.words.back()) + "'");
  }
  const std::string& location = given.location;
  if (location.empty() || given.words.empty()) {
    return usageError("backup", kBackupUsage, "it needs --db LOCATION and DEST");
  }
  const std::string& destination = given.words.front();
  const auto parsed = parseDatabaseLocation(location);
  // Only a SQLite file can be copied here. Any other kind of location gets the pg_dump hint and
  // status 2, as a command that does not apply.
  if (parsed.kind != DatabaseKind::kSqlite) {
    std::fprintf(stderr,
                 "netcheck-collector backup: %s is not a SQLite database; back up PostgreSQL "
                 "with pg_dump, for example: pg_dump -Fc -f netcheck.dump DBNAME\n",
                 redactDatabaseLocation(location).c_str());
    return 2;
  }
  umask(077);  // the copy holds every report and the administrator's password hash
  std::string error;
  // The error is printed without redactSecrets; only a SQLite path reaches this point.
  if (!backupSqliteDatabase(parsed.sqlitePath, destination, error)) {
    std::fprintf(stderr, "netcheck-collector backup: %s\n", error.c_str());
    return 1;
  }
  std::printf("netcheck-collector backup: %s written and checked (integrity ok)\n",
              destination.c_str());
  return 0;
}

std::string commandLineActor() {
  // SUDO_USER is checked first because under sudo the effective uid is root's; an empty value is
  // skipped like an absent one.
  if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser != nullptr && *sudoUser != '\0') {
    return sudoUser;
  }
  // getpwuid returns null when the uid has no passwd entry, as can happen in some containers; the
  // fixed text then stands in.
  if (const passwd* user = getpwuid(geteuid()); user != nullptr && user->pw_name != nullptr) {
    return user->pw_name;
  }
  return "command line";
}

// The result of recordAudit only decides whether a message is printed; the callers report success
// either way.
void recordCommandLineChange(Store& store, AuditKind kind, const std::string& detail,
                             std::FILE* err) {
  std::string error;
  if (!store.recordAudit(
          {.actor = commandLineActor(), .address = "command line", .kind = kind, .detail = detail},
          error)) {
    std::fprintf(err, "netcheck-collector: the audit trail was not written: %s\n", error.c_str());
  }
}

}  // namespace netcheck
