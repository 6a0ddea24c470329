/*
 * Brings a database's schema up to the dialect's migration list inside one transaction, where
 * version N is the list's Nth step. It reads the recorded version, refuses one newer than the
 * list, stops when already current, and otherwise applies and records each missing step in order,
 * keeping a copy first when the database is past version 0.
 */
#include "collector/store/schema.h"

#include <cstddef>

#include "collector/store/sql_store.h"

namespace netcheck {

int latestSchemaVersion() {
  return kSchemaVersion;
}

std::string newerSchemaMessage(int found) {
  return "the database has schema version " + std::to_string(found) + ", newer than version " +
         std::to_string(latestSchemaVersion()) +
         " that this collector knows; it was left untouched: run the newer collector, or restore "
         "the copy taken before its upgrade";
}

bool migrateSchema(SqlDatabase& database, std::string& error) {
  const SqlDialect& dialect = database.dialect();
  const auto steps = dialect.migrations();
  // The step count is the newest version: three steps on a database at 1 run steps[1] and
  // steps[2].
  const int latest = static_cast<int>(steps.size());
  int current = 0;
  bool upToDate = false;
  const auto upgrade = [&](std::string& failure) {
    if ((!dialect.upgradeLock().empty() && !database.execute(dialect.upgradeLock(), failure)) ||
        !database.execute(dialect.versionsTable(), failure)) {
      return false;
    }
    bool read = false;
    const auto readVersion = [&](const SqlRow& row) {
      current = static_cast<int>(row.number(0));
      read = true;
    };
    // A query that succeeds with no row also fails, since current would be left unread.
    if (!database.query(kSchemaVersionQuery, {}, readVersion, failure) || !read) {
      failure = "cannot read its schema version: " + failure;
      return false;
    }
    if (current > latest) {
      failure = newerSchemaMessage(current);
      return false;
    }
    if (current == latest) {
      upToDate = true;
      return false;  // nothing to commit
    }
    // Version 0 is a new database, so no copy is kept of it.
    if (current > 0 && !database.keepCopyBeforeUpgrade(current, failure)) {
      return false;
    }
    for (int version = current + 1; version <= latest; ++version) {
      const std::string record = "INSERT INTO schema_migrations (version, applied_at) VALUES (" +
                                 std::to_string(version) + ", " + dialect.appliedNow() + ")";
      if (!database.execute(steps[static_cast<std::size_t>(version - 1)], failure) ||
          !database.execute(record, failure)) {
        failure = "schema migration " + std::to_string(version) + ": " + failure +
                  "; the database was left at version " + std::to_string(current);
        return false;
      }
    }
    return true;
  };
  const bool committed = database.transaction(upgrade, error);
  // Returning false when up to date makes transaction fail, so its error is cleared here and
  // success returned.
  if (upToDate) {
    error.clear();
    return true;
  }
  // Only an upgrade of an existing database is reported, committed or not.
  if (current > 0 && current < latest) {
    database.upgradeEnded(current, latest, committed);
  }
  return committed;
}

}  // namespace netcheck
