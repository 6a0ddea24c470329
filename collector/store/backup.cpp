#include "collector/store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "collector/store/sqlite_handles.h"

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

// A new folder beside `destination` that only this user may enter (mkdtemp makes it 0700), and
// everything in it, removed when the object goes.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& destination) {
    const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
    std::string pattern =
        (parent.empty() ? std::string(".") : parent.string()) + "/.netcheck-backup-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = std::move(pattern);
    } else {
      errno_ = errno;
    }
  }
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }  // empty when it could not be made
  int error() const { return errno_; }

 private:
  std::string path_;
  int errno_ = 0;
};

}  // namespace

bool backupSqliteDatabase(const std::string& path, const std::string& destination,
                          std::string& error) {
  // Said early, to spare a copy that could not be put in place; the move below is what counts.
  struct stat existing {};
  if (lstat(destination.c_str(), &existing) == 0) {
    error = destination + " already exists";
    return false;
  }
  // The copy is written where nobody else can put a file or a symlink to write through (SQLite
  // opens the copy by its name), and then moved to `destination` only if nothing is there.
  const PrivateFolder folder(destination);
  if (folder.path().empty()) {
    error =
        "cannot make a private folder beside " + destination + ": " + std::strerror(folder.error());
    return false;
  }
  const std::string copy = folder.path() + "/copy.db";
  // Read-write only so that SQLite can take part in the write-ahead log of a running collector;
  // nothing is written to the database itself.
  db::SqliteDb source = openBackupEnd(path, SQLITE_OPEN_READWRITE, error);
  if (!source) {
    return false;
  }
  if (!copyInto(source.get(), copy, error)) {
    error = path + ": " + error;
    return false;
  }
  source.reset();
  if (chmod(copy.c_str(), 0600) != 0) {
    error = "cannot make the copy private: " + std::string(std::strerror(errno));
    return false;
  }
  if (!checkIntegrity(copy, error)) {
    return false;
  }
  if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno == EEXIST
                ? destination + " already exists"
                : "cannot move the copy to " + destination + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace netcheck
