#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collector/log/log.h"
#include "collector/store/store.h"

namespace netcheck {

struct RetentionSettings {
  unsigned keepDays = 0;    // reports received more than this many days ago are deleted
  std::size_t batch = 300;  // reports a transaction deletes at most
  // Between two batches: the writer's commits and the dashboard's reads take their turn.
  std::chrono::milliseconds pause{100};
  std::chrono::seconds every{3600};  // from the end of one run to the start of the next
};

// Where a log line goes; the caller takes the database location's password out of it.
using RetentionLog = std::function<void(LogPriority, const std::string&)>;

// Who the audit trail names for a retention run.
inline constexpr std::string_view kRetentionActor = "retention";

// Deletes old reports on a store connection of its own, away from the writer's: at once, then every
// `every`, in batches with a pause between them; then the audit entries older than the reports or
// than kMinAuditKeepDays, whichever is longer ago. Each run logs one line: how many reports it
// removed, or the database error that ended it; a run that removed anything leaves an audit entry.
// Stops at the next batch when asked, or when it goes.
class RetentionTask {
 public:
  RetentionTask(std::unique_ptr<Store> store, RetentionSettings settings, RetentionLog log);
  ~RetentionTask();
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;

  // Ends the run in progress after its current batch and waits for the task's thread.
  void stop();

 private:
  void loop();
  void runOnce();
  using DeleteBefore = bool (Store::*)(const std::string& cutoff, std::size_t limit,
                                       std::size_t& deleted, std::string& error);
  // Calls `remove` a batch at a time until fewer than a batch went; false after a failure (logged).
  bool deleteBatches(DeleteBefore remove, const std::string& cutoff, std::size_t& removed,
                     const char* what);
  // Waits `how long`; false when stop() was called meanwhile.
  bool sleep(std::chrono::milliseconds howLong);

  std::unique_ptr<Store> store_;
  RetentionSettings settings_;
  RetentionLog log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members above are there
};

}  // namespace netcheck
