/*
 * Keeps a deadline for each open socket, and a background thread shuts down any socket past it.
 * opened() returns a heap Entry that the caller holds as a handle; headRead, bodyRead and replied
 * move or clear its deadline, and closed() removes and frees it. mutex_ guards every deadline and
 * the set, and watch() holds it except while waiting, so an entry cannot be freed while the
 * watcher reads it.
 */
#include "collector/http/connection_deadlines.h"

#include <sys/socket.h>

#include <memory>
#include <optional>

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;

// How often deadlines are looked at: a connection is ended at most this long after its deadline.
constexpr std::chrono::milliseconds kTick{100};

}  // namespace

// An empty deadline means no limit; shut stops shutdown() from being repeated on every later tick.
struct ConnectionDeadlines::Entry {
  int fd = -1;
  std::optional<Clock::time_point> deadline;
  bool shut = false;
};

// watcher_ is the last member declared, so the thread starts only after everything watch() uses is
// built.
ConnectionDeadlines::ConnectionDeadlines(std::chrono::milliseconds head,
                                         std::chrono::milliseconds body)
    : head_(head), body_(body), watcher_([this] { watch(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the wait predicate cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  // Entries never passed to closed() are freed here, after the thread is joined.
  for (Entry* entry : entries_) {
    delete entry;
  }
}

ConnectionDeadlines::Entry* ConnectionDeadlines::opened(int fd) {
  auto entry = std::make_unique<Entry>();
  entry->fd = fd;
  entry->deadline = Clock::now() + head_;
  std::lock_guard lock(mutex_);
  entries_.insert(entry.get());
  // The caller owns the entry from here until closed().
  return entry.release();
}

void ConnectionDeadlines::set(Entry* entry, std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  entry->deadline = now + limit;
}

void ConnectionDeadlines::headRead(Entry* entry) {
  set(entry, body_);
}

void ConnectionDeadlines::bodyRead(Entry* entry) {
  std::lock_guard lock(mutex_);
  entry->deadline.reset();
}

void ConnectionDeadlines::replied(Entry* entry) {
  set(entry, head_);
}

void ConnectionDeadlines::closed(Entry* entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
  }
  // Freed outside the lock: once erased, the watcher can no longer reach it.
  delete entry;
}

void ConnectionDeadlines::watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kTick, [this] { return stopping_; })) {
    const auto now = Clock::now();
    for (Entry* entry : entries_) {
      // The socket is still open here: it is closed only after closed(), which waits for this
      // lock.
      if (!entry->shut && entry->deadline && *entry->deadline <= now) {
        // Shutdown leaves the descriptor open, so its number cannot be reused by another socket
        // before closed().
        shutdown(entry->fd, SHUT_RDWR);
        entry->shut = true;
      }
    }
  }
}

}  // namespace netcheck
