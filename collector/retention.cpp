/*
 * Runs one background thread that deletes old reports and then old audit entries from the store,
 * then waits `every` and repeats. The constructor starts the thread on loop(), which runs
 * runOnce() before its first wait. sleep() and stop() share mutex_, stopping_ and wake_: stop()
 * sets the flag, wakes any wait and joins the thread. A stop therefore ends both the wait between
 * runs and the pause between batches.
 */
#include "collector/retention.h"

#include <algorithm>
#include <utility>

#include "collector/ingest/report_row.h"

namespace netcheck {

RetentionTask::RetentionTask(std::unique_ptr<Store> store, RetentionSettings settings,
                             RetentionLog log)
    : store_(std::move(store)),
      settings_(settings),
      log_(std::move(log)),
      thread_([this] { loop(); }) {}

RetentionTask::~RetentionTask() {
  // The thread is joined here, before the members it uses are destroyed.
  stop();
}

void RetentionTask::stop() {
  {
    // The flag is set under the mutex so a waiter cannot check it and then miss the notify that
    // follows.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // After an explicit stop() the thread is no longer joinable, so the destructor's second call
  // returns without joining again.
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool RetentionTask::sleep(std::chrono::milliseconds howLong) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's value. Negated, true means the whole wait
  // passed without a stop. If stop() came earlier, it returns false at once.
  return !wake_.wait_for(lock, howLong, [this] { return stopping_; });
}

void RetentionTask::loop() {
  do {
    runOnce();
  } while (sleep(settings_.every));
}

void RetentionTask::runOnce() {
  const auto now = std::chrono::system_clock::now();
  // With keepDays 1 the cutoff is now minus 24 hours. With keepDays 0 it is now itself, so every
  // report received before this instant goes.
  const std::string cutoff = utcTimestamp(now - std::chrono::days(settings_.keepDays));
  std::size_t removed = 0;
  // A failed report deletion ends the run here: no audit entries are deleted and no audit entry is
  // written.
  if (!deleteBatches(&Store::deleteReportsBefore, cutoff, removed, "reports")) {
    return;
  }
  log_(LogPriority::kInfo,
       "retention: removed " + std::to_string(removed) + " reports received before " + cutoff);
  // The audit trail is kept as long as the reports, and never less than kMinAuditKeepDays.
  const std::string auditCutoff =
      utcTimestamp(now - std::chrono::days(std::max(settings_.keepDays, kMinAuditKeepDays)));
  std::size_t auditRemoved = 0;
  const bool auditDone =
      deleteBatches(&Store::deleteAuditBefore, auditCutoff, auditRemoved, "audit entries");
  if (removed == 0 && auditRemoved == 0) {
    return;
  }
  std::string error;
  // The first 10 characters of each cutoff are its date. A marker is appended when the audit
  // deletion stopped on an error.
  const AuditEntry entry{
      .actor = std::string(kRetentionActor),
      .kind = AuditKind::kRetention,
      .detail = "删除 " + std::to_string(removed) + " 份 " + cutoff.substr(0, 10) +
                " 之前的报告，" + std::to_string(auditRemoved) + " 条 " +
                auditCutoff.substr(0, 10) + " 之前的操作记录" + (auditDone ? "" : "（未完成）")};
  if (!store_->recordAudit(entry, error)) {
    log_(LogPriority::kWarning, "retention: audit trail not written: " + error);
  }
}

bool RetentionTask::deleteBatches(DeleteBefore remove, const std::string& cutoff,
                                  std::size_t& removed, const char* what) {
  for (;;) {
    std::size_t deleted = 0;
    std::string error;
    // Calls the chosen Store member on this task's own connection; each call deletes at most
    // `batch` rows.
    if (!((*store_).*remove)(cutoff, settings_.batch, deleted, error)) {
      log_(LogPriority::kWarning, "retention: stopped after removing " + std::to_string(removed) +
                                      " " + what + " from before " + cutoff + ": " + error);
      return false;
    }
    removed += deleted;
    // Fewer than a batch means nothing is left. With batch 2 and 5 old rows, the calls delete 2,
    // 2, then 1, and the loop ends. A stop during the pause also returns true, so runOnce() still
    // goes on to the audit step.
    if (deleted < settings_.batch || !sleep(settings_.pause)) {
      return true;
    }
  }
}

}  // namespace netcheck
