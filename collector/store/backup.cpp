#include "collector/store/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace netcheck {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

constexpr int kBusyTimeoutMs = 10000;

Db openDb(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

bool copyInto(sqlite3* source, const std::string& destination, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(source, "VACUUM INTO ?1", -1, &raw, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(source);
    return false;
  }
  Stmt stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, destination.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    error = sqlite3_errmsg(source);
    return false;
  }
  return true;
}

bool checkIntegrity(const std::string& path, std::string& error) {
  Db db = openDb(path, SQLITE_OPEN_READONLY, error);
  if (!db) {
    return false;
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  Stmt stmt(raw);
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
  Db source = openDb(path, SQLITE_OPEN_READWRITE, error);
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
