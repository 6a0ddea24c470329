#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collector/store.h"

namespace netcheck {

// Group commit: request threads hand their rows to one writer thread, which stores everything that
// is waiting in one transaction and only then tells each request its id. The cost of a durable
// commit (an fsync) is shared by all rows that arrived while the previous one ran.
class BatchWriter {
 public:
  struct Options {
    std::size_t maxBatch = 512;   // rows per transaction at most
    std::size_t maxQueue = 8192;  // rows waiting at most; more are refused at once
  };

  struct Outcome {
    std::optional<std::int64_t> id;  // set only once the row's transaction has committed
    std::string error;
  };

  BatchWriter(ReportStore& store, Options options);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the row and waits for its commit, at most `wait`. Without an id the row may still be
  // committed later (after a time-out), but never reported as stored when it was not.
  Outcome submit(ReportRow row, std::chrono::milliseconds wait);

  // Refuses new rows, commits every row already queued, and ends the writer thread.
  void stop();

 private:
  struct Pending {
    ReportRow row;
    std::promise<Outcome> done;
  };

  void run();
  void commit(std::deque<Pending>& batch);

  ReportStore& store_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace netcheck
