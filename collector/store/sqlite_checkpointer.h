#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collector/store/sqlite_handles.h"

namespace netcheck {

// Copies an SQLite database's write-ahead log back into the database file on a thread and a
// connection of its own, so that a commit of the writer does not wait for the copy. Each commit
// still syncs the log itself (synchronous=FULL); the copy syncs the log before and the database
// file after, as SQLite's own checkpoint does, before any of the log is reused.
//
// The log stays bounded. After a commit leaves at least kStartFrames pages in the log, a copy
// starts in the background. When a commit leaves kMaxFrames or more, the writer's next transaction
// first waits for a copy that starts after that commit: with the writer paused, the copy takes in
// the whole log, and the next transaction writes the log from its start again. (A reader that
// still holds an old snapshot keeps the log from being reused, with or without this.)
class SqliteCheckpointer {
 public:
  static constexpr int kStartFrames = 1000;  // SQLite's own automatic checkpoint begins here
  static constexpr int kMaxFrames = 8192;    // 32 MiB of 4 KiB pages

  // Opens a connection of its own to `path` and takes over the checkpoints of `writer` (whose
  // automatic checkpoint it turns off). `writer` must outlive it. Nothing, with `error`, when the
  // connection cannot be opened; the writer then keeps its automatic checkpoint.
  static std::unique_ptr<SqliteCheckpointer> start(sqlite3* writer, const std::string& path,
                                                   std::string& error);
  // Ends the thread and gives the writer its automatic checkpoint back.
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Called by the writer before it begins a transaction; waits while the log is over its bound.
  void beforeTransaction();

  // Copies that have finished, for tests and figures.
  std::uint64_t completedCopies();

 private:
  SqliteCheckpointer(sqlite3* writer, db::SqliteDb own);
  static int afterCommit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  sqlite3* writer_;
  db::SqliteDb own_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable copied_;
  int frames_ = 0;               // pages in the log after the writer's last commit
  std::uint64_t requested_ = 0;  // copies asked for, counted
  std::uint64_t completed_ = 0;  // the request the last finished copy answered
  std::uint64_t finished_ = 0;   // copies finished
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace netcheck
