#include "collector/http/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace netcheck {

WorkerPool::WorkerPool(unsigned threads, std::size_t maxQueued, int niceness)
    : maxQueued_(maxQueued), niceness_(niceness) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || jobs_.size() >= maxQueued_) {
      return false;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void WorkerPool::run() {
  if (niceness_ > 0) {
    // On Linux a thread has a priority of its own, set through its thread id. Lowering it needs
    // no privilege; should it fail, the thread runs at the collector's priority.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness_);
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace netcheck
