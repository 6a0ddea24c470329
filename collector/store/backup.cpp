#include "collector/store/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>

#include "collector/store/db_handles.h"

namespace netcheck {
namespace {

// As long as the collector's own connections wait for a lock.
constexpr int kBackupBusyTimeoutMs = 10000;

db::SqliteDb openBackupEnd(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  db::SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBackupBusyTimeoutMs);
  return db;
}

bool copyInto(sqlite3* source, const std::string& destination, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(source, "VACUUM INTO ?1", -1, &raw, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(source);
    return false;
  }
  db::SqliteStmt stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, destination.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    error = sqlite3_errmsg(source);
    return false;
  }
  return true;
}

bool checkIntegrity(const std::string& path, std::string& error) {
  db::SqliteDb db = openBackupEnd(path, SQLITE_OPEN_READONLY, error);
  if (!db) {
    return false;
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  db::SqliteStmt stmt(raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  if (text == nullptr || std::string(text) != "ok") {
    error = "the copy fails its integrity check: " + std::string(text == nullptr ? "" : text);
    return false;
  }
  return true;
}

}  // namespace

bool backupSqliteDatabase(const std::string& path, const std::string& destination,
                          std::string& error) {
  struct stat existing {};
  if (stat(destination.c_str(), &existing) == 0) {
    error = destination + " already exists";
    return false;
  }
  // Read-write only so that SQLite can take part in the write-ahead log of a running collector;
  // nothing is written to the database itself.
  db::SqliteDb source = openBackupEnd(path, SQLITE_OPEN_READWRITE, error);
  if (!source) {
    return false;
  }
  if (!copyInto(source.get(), destination, error)) {
    std::remove(destination.c_str());
    error = path + ": " + error;
    return false;
  }
  source.reset();
  if (!checkIntegrity(destination, error)) {
    std::remove(destination.c_str());
    return false;
  }
  return true;
}

}  // namespace netcheck
