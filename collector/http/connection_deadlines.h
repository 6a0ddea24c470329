#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace netcheck {

// Deadlines that no trickle of bytes can push back: a connection must deliver each request head
// within `head` (from its opening, or from the previous reply) and each body within `body` (from
// the end of its head). The library's own timeout only ends a connection that sends nothing;
// one byte every few seconds would keep an unfinished request open for ever. A connection past
// its deadline is shut down; the server then closes it as it would one the client closed. No
// deadline runs while a reply is being made or sent. Safe to use from several threads.
class ConnectionDeadlines {
 public:
  struct Entry;

  ConnectionDeadlines(std::chrono::milliseconds head, std::chrono::milliseconds body);
  ~ConnectionDeadlines();
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // A new connection on socket `fd`: its first head's deadline starts. The entry lives until
  // closed(), which must come before the socket is closed.
  Entry* opened(int fd);
  void headRead(Entry* entry);  // the body's deadline starts
  void bodyRead(Entry* entry);  // no deadline until the reply is done
  void replied(Entry* entry);   // the next head's deadline starts
  void closed(Entry* entry);

 private:
  void watch();
  void set(Entry* entry, std::chrono::milliseconds limit);

  std::chrono::milliseconds head_;
  std::chrono::milliseconds body_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_set<Entry*> entries_;
  std::thread watcher_;
};

}  // namespace netcheck
