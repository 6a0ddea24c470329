#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace netcheck {

// Threads for work that blocks (database reads, password hashing), so that it never holds up a
// connection thread. The queue is bounded: a flood of such requests is refused, not stored.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, std::size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool is stopping; the job is then not run.
  bool post(std::function<void()> job);
  // Runs every job already queued, then ends the threads.
  void stop();

 private:
  void run();

  std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace netcheck
