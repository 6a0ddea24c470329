/*
 * Runs posted jobs on a fixed set of threads that share one bounded deque under a mutex. post
 * pushes a job and wakes one thread, run pops jobs in FIFO order, and stop sets a flag and joins
 * every thread.
 */
#include "collector/http/worker_pool.h"

namespace netcheck {

WorkerPool::WorkerPool(unsigned threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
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
    // maxQueued_ counts waiting jobs only; a job a thread has taken no longer counts.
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
    // Lets stop run again from the destructor after an explicit call.
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Returns only once the queue is empty, so after stop every queued job still runs.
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
