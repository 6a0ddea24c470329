#include "collector/store/sqlite_checkpointer.h"

namespace netcheck {

std::unique_ptr<SqliteCheckpointer> SqliteCheckpointer::start(sqlite3* writer,
                                                              const std::string& path,
                                                              std::string& error) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  db::SqliteDb own(raw);
  if (rc != SQLITE_OK) {
    error = raw != nullptr ? sqlite3_errmsg(raw) : "cannot open";
    return nullptr;
  }
  // A copy syncs the log and the database file at every level but OFF; FULL says so plainly.
  sqlite3_exec(own.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return std::unique_ptr<SqliteCheckpointer>(new SqliteCheckpointer(writer, std::move(own)));
}

SqliteCheckpointer::SqliteCheckpointer(sqlite3* writer, db::SqliteDb own)
    : writer_(writer), own_(std::move(own)), thread_([this] { run(); }) {
  // Replaces the automatic checkpoint, which is itself a commit hook of this kind.
  sqlite3_wal_hook(writer_, &SqliteCheckpointer::afterCommit, this);
}

SqliteCheckpointer::~SqliteCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_, kStartFrames);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// Runs on the writer's thread inside its COMMIT, after the log is synced.
int SqliteCheckpointer::afterCommit(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto& checkpointer = *static_cast<SqliteCheckpointer*>(self);
  bool wake = false;
  {
    std::lock_guard lock(checkpointer.mutex_);
    checkpointer.frames_ = frames;
    if (frames >= kStartFrames && checkpointer.requested_ == checkpointer.completed_) {
      ++checkpointer.requested_;
      wake = true;
    }
  }
  if (wake) {
    checkpointer.wake_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteCheckpointer::beforeTransaction() {
  std::unique_lock lock(mutex_);
  if (frames_ < kMaxFrames || stopping_) {
    return;
  }
  // A copy already running may have begun before the last commit: ask for one more.
  const std::uint64_t wanted = ++requested_;
  wake_.notify_one();
  copied_.wait(lock, [&] { return completed_ >= wanted || stopping_; });
  frames_ = 0;  // the next commit tells the size again
}

std::uint64_t SqliteCheckpointer::completedCopies() {
  std::lock_guard lock(mutex_);
  return finished_;
}

void SqliteCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || requested_ > completed_; });
    if (stopping_) {
      break;
    }
    const std::uint64_t answering = requested_;
    lock.unlock();
    // PASSIVE takes no lock that a writer or reader needs, and waits for none: it copies what no
    // reader still needs from the log, up to the last commit at its start. A failure (such as
    // another process copying at the same time) leaves the log for the next copy.
    sqlite3_wal_checkpoint_v2(own_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    completed_ = answering;
    ++finished_;
    copied_.notify_all();
  }
  copied_.notify_all();
}

}  // namespace netcheck
