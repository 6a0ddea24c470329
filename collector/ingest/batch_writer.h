#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collector/ingest/report_sink.h"

namespace netcheck {

// Group commit with exact outcomes. Request threads hand their rows to one writer thread, which
// stores everything that is waiting in one transaction, so the cost of a durable commit (an fsync)
// is shared by all rows that arrived while the previous one ran.
//
// A row is pending (queued), then claimed (taken into a transaction), then committed or failed;
// or it is abandoned while still pending, when its wait limit passes before the writer claims it.
// Each row's `done` runs exactly once, and what it says is final: an id means the row is
// committed; no id means the row is not stored and never will be. A claimed row is never
// abandoned: its outcome waits for the transaction, which the database's own time limits bound.
class BatchWriter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t maxBatch = 512;                         // rows per transaction at most
    std::size_t maxQueueBytes = std::size_t{64} << 20;  // rows held (pending and claimed) at most
    // Asked before each batch: true when the disk has too little room to take more. The batch
    // then fails at once, without touching the store. Must be cheap; null: never.
    std::function<bool()> noSpace = nullptr;
  };

  enum class Failure {
    kNone,
    kRefused,    // queue full or stopping: refused before it was queued
    kAbandoned,  // its wait limit passed while it was pending
    kFailed,     // its transaction failed
    kNoSpace,    // the disk was below its floor when its batch came up
  };

  struct Outcome {
    std::optional<std::int64_t> id;  // set only once the row's transaction has committed
    Failure failure = Failure::kNone;
    std::string error;
  };
  using Done = std::function<void(Outcome)>;

  BatchWriter(ReportSink& store, Options options);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the row, to be abandoned if still pending at `deadline`. `done` runs on this thread
  // before submit returns when the row is refused (the queue is full or the writer is stopping),
  // else later on the writer thread (committed or failed) or the expiry thread (abandoned). It
  // must not call back into the writer.
  void submit(ReportRow row, Clock::time_point deadline, Done done);

  // Queues the row, pending for at most `wait`, and blocks until its outcome.
  Outcome submit(ReportRow row, std::chrono::milliseconds wait);

  // Refuses new rows, finishes every row already pending or claimed, and ends the threads.
  void stop();

  // Bytes a row is counted as while it is held.
  static std::size_t rowBytes(const ReportRow& row);

 private:
  struct Pending {
    ReportRow row;
    Done done;
    Clock::time_point deadline;
    std::size_t bytes = 0;
  };

  void runWriter();
  void runExpiry();
  void commit(std::deque<Pending>& batch);
  void release(std::size_t bytes);

  ReportSink& store_;
  const Options options_;
  std::mutex mutex_;
  std::condition_variable wakeWriter_;
  std::condition_variable wakeExpiry_;
  std::deque<Pending> queue_;  // pending rows, oldest first
  std::size_t heldBytes_ = 0;  // of pending and claimed rows
  // The earliest deadline the expiry thread sleeps towards; max() while it sleeps without one.
  Clock::time_point expiryTarget_ = Clock::time_point::max();
  bool stopping_ = false;
  bool writerDone_ = false;
  std::thread writer_;
  std::thread expiry_;
};

}  // namespace netcheck
