#include "collector/ingest/batch_writer.h"

#include <algorithm>
#include <future>
#include <vector>

#include "common/record/client_data.h"

namespace netcheck {

BatchWriter::BatchWriter(ReportSink& store, Options options)
    : store_(store),
      options_(options),
      writer_([this] { runWriter(); }),
      expiry_([this] { runExpiry(); }) {}

BatchWriter::~BatchWriter() {
  stop();
}

std::size_t BatchWriter::rowBytes(const ReportRow& row) {
  std::size_t bytes = sizeof(Pending) + row.receivedAt.size() + row.sourceIp.size() +
                      row.userAgent.size() + row.analysis.dnsCarriers.size() +
                      row.analysis.exitCarrier.size();
  for (const auto& field : kClientDataFields) {
    bytes += (row.clientData.*field.member).size();
  }
  return bytes;
}

void BatchWriter::submit(ReportRow row, Clock::time_point deadline, Done done) {
  const std::size_t bytes = rowBytes(row);
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    done({std::nullopt, Failure::kRefused, "shutting down"});
    return;
  }
  if (heldBytes_ + bytes > options_.maxQueueBytes) {
    lock.unlock();
    done({std::nullopt, Failure::kRefused, "write queue full"});
    return;
  }
  heldBytes_ += bytes;
  queue_.push_back(Pending{std::move(row), std::move(done), deadline, bytes});
  const bool sooner = deadline < expiryTarget_;
  if (sooner) {
    expiryTarget_ = deadline;
  }
  lock.unlock();
  wakeWriter_.notify_one();
  if (sooner) {
    wakeExpiry_.notify_one();
  }
}

BatchWriter::Outcome BatchWriter::submit(ReportRow row, std::chrono::milliseconds wait) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  submit(std::move(row), Clock::now() + wait,
         [&promise](Outcome outcome) { promise.set_value(std::move(outcome)); });
  return future.get();
}

void BatchWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeWriter_.notify_one();
  if (writer_.joinable()) {
    writer_.join();
  }
  wakeExpiry_.notify_one();
  if (expiry_.joinable()) {
    expiry_.join();
  }
}

void BatchWriter::release(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  heldBytes_ -= bytes;
}

void BatchWriter::runWriter() {
  std::deque<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wakeWriter_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        writerDone_ = true;  // stopping, and every row has its outcome
        break;
      }
      // Claimed: from here on only the transaction decides.
      while (!queue_.empty() && batch.size() < options_.maxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    commit(batch);
    batch.clear();
  }
  wakeExpiry_.notify_one();
}

// Abandons the rows whose deadline passed while they were pending. It wakes at the earliest
// deadline it knows of (or when a sooner one is queued), so under a steady load it runs about
// once per wait limit, while the writer keeps the queue short.
void BatchWriter::runExpiry() {
  std::vector<Pending> expired;
  std::unique_lock lock(mutex_);
  while (!writerDone_) {
    const auto now = Clock::now();
    if (now < expiryTarget_) {
      if (expiryTarget_ == Clock::time_point::max()) {
        wakeExpiry_.wait(lock);
      } else {
        wakeExpiry_.wait_until(lock, expiryTarget_);
      }
      continue;
    }
    auto next = Clock::time_point::max();
    std::deque<Pending> kept;
    for (auto& pending : queue_) {
      if (pending.deadline <= now) {
        heldBytes_ -= pending.bytes;
        expired.push_back(std::move(pending));
      } else {
        next = std::min(next, pending.deadline);
        kept.push_back(std::move(pending));
      }
    }
    queue_.swap(kept);
    expiryTarget_ = next;
    if (expired.empty()) {
      continue;
    }
    lock.unlock();
    for (auto& pending : expired) {
      pending.done({std::nullopt, Failure::kAbandoned, "waited too long for the database"});
    }
    expired.clear();
    lock.lock();
  }
}

void BatchWriter::commit(std::deque<Pending>& batch) {
  if (options_.noSpace && options_.noSpace()) {
    std::size_t held = 0;
    for (const auto& pending : batch) {
      held += pending.bytes;
    }
    release(held);
    for (auto& pending : batch) {
      pending.done({std::nullopt, Failure::kNoSpace, "free disk space below the floor"});
    }
    return;
  }
  std::vector<ReportRow> rows;
  rows.reserve(batch.size());
  std::size_t bytes = 0;
  for (auto& pending : batch) {
    rows.push_back(std::move(pending.row));
    bytes += pending.bytes;
  }
  std::vector<std::int64_t> ids;
  std::string error;
  const bool committed = store_.insert(rows, ids, error) && ids.size() == batch.size();
  rows.clear();
  release(bytes);
  // A failed batch fails every row in it at once: retrying row by row would hold the only writer
  // for as long as the database keeps failing, while the agent's own rerun is the retry.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (committed && ids[i] != 0) {
      batch[i].done({ids[i], Failure::kNone, {}});
    } else if (committed) {
      batch[i].done({std::nullopt, Failure::kFailed, "refused by the database: " + error});
    } else {
      batch[i].done({std::nullopt, Failure::kFailed, error});
    }
  }
}

}  // namespace netcheck
