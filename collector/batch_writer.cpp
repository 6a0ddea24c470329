/*
 * Funnels report rows from many submitting threads into one background thread that commits them in
 * batches. submit() queues a row together with a promise under the mutex, then waits on its future
 * for at most the given time. run() takes up to maxBatch rows at a time, and commit() answers each
 * promise with the row's id or an error. stop() lets the thread commit everything still queued
 * before it ends.
 */
#include "collector/batch_writer.h"

#include <vector>

namespace netcheck {

BatchWriter::BatchWriter(ReportStore& store, Options options)
    : store_(store), options_(options), thread_([this] { run(); }) {}

BatchWriter::~BatchWriter() {
  stop();
}

BatchWriter::Outcome BatchWriter::submit(ReportRow row, std::chrono::milliseconds wait) {
  std::future<Outcome> future;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return {std::nullopt, "shutting down"};
    }
    // The queue is bounded by maxQueue, so a slow database turns into refusals instead of
    // unbounded memory.
    if (queue_.size() >= options_.maxQueue) {
      return {std::nullopt, "write queue full"};
    }
    queue_.push_back(Pending{std::move(row), {}});
    future = queue_.back().done.get_future();
  }
  wake_.notify_one();
  // A timed-out caller is told so, but its row stays queued and may still be committed later.
  if (future.wait_for(wait) != std::future_status::ready) {
    return {std::nullopt, "commit timed out"};
  }
  return future.get();
}

void BatchWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void BatchWriter::run() {
  std::deque<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // After the wait, an empty queue can only mean stopping, since the predicate woke for
      // nothing else.
      if (queue_.empty()) {
        return;  // stopping, and everything queued is committed
      }
      while (!queue_.empty() && batch.size() < options_.maxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // The commit runs outside the lock, so submitters can keep queuing during a slow insert.
    commit(batch);
    batch.clear();
  }
}

void BatchWriter::commit(std::deque<Pending>& batch) {
  std::vector<ReportRow> rows;
  rows.reserve(batch.size());
  for (auto& pending : batch) {
    rows.push_back(std::move(pending.row));
  }
  std::vector<std::int64_t> ids;
  std::string error;
  if (store_.insert(rows, ids, error)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // This relies on insert filling ids in the same order as rows.
      batch[i].done.set_value({ids[i], {}});
    }
    return;
  }
  if (batch.size() == 1) {
    batch[0].done.set_value({std::nullopt, error});
    return;
  }
  // One row that the database refuses must not sink the rows committed with it: try each alone.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::string rowError;
    if (store_.insert(std::span(&rows[i], 1), ids, rowError)) {
      batch[i].done.set_value({ids[0], {}});
    } else {
      batch[i].done.set_value({std::nullopt, rowError});
    }
  }
}

}  // namespace netcheck
