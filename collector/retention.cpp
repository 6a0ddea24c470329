#include "collector/retention.h"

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
  stop();
}

void RetentionTask::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool RetentionTask::sleep(std::chrono::milliseconds howLong) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, howLong, [this] { return stopping_; });
}

void RetentionTask::loop() {
  do {
    runOnce();
  } while (sleep(settings_.every));
}

void RetentionTask::runOnce() {
  const std::string cutoff =
      utcTimestamp(std::chrono::system_clock::now() - std::chrono::days(settings_.keepDays));
  std::size_t removed = 0;
  for (;;) {
    std::size_t deleted = 0;
    std::string error;
    if (!store_->deleteReportsBefore(cutoff, settings_.batch, deleted, error)) {
      log_(LogPriority::kWarning, "retention: stopped after removing " + std::to_string(removed) +
                                      " reports received before " + cutoff + ": " + error);
      return;
    }
    removed += deleted;
    if (deleted < settings_.batch || !sleep(settings_.pause)) {
      break;
    }
  }
  log_(LogPriority::kInfo,
       "retention: removed " + std::to_string(removed) + " reports received before " + cutoff);
}

}  // namespace netcheck
