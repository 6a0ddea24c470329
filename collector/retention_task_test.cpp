// The retention task over a real SQLite store: one log line a run, whether the run removed reports
// or met a database error, and a stop that ends the wait for the next run.
#include "collector/retention.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "collector/ingest/report_row.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

// The lines a task logged, and a wait for the first.
class Lines {
 public:
  RetentionLog log() {
    return [this](LogPriority priority, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(priority, text);
      added_.notify_all();
    };
  }
  bool waitForOne() {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, 30s, [this] { return !lines_.empty(); });
  }
  std::vector<std::pair<LogPriority, std::string>> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::pair<LogPriority, std::string>> lines_;
};

class RetentionTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = "sqlite:" + dir_.path() + "/reports.db";
    store_ = openStore(location_, error_);
    ASSERT_TRUE(store_) << error_;
    // Five reports of three days ago and two of now.
    std::vector<ReportRow> rows(7);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].clientData.School = "school " + std::to_string(i % 3);
      rows[i].receivedAt =
          i < 5 ? utcTimestamp(std::chrono::system_clock::now() - 72h) : utcTimestampNow();
    }
    std::vector<std::int64_t> ids;
    ASSERT_TRUE(store_->insert(rows, ids, error_)) << error_;
  }

  // A task on a connection of its own, in batches of two, the next run an hour away.
  std::unique_ptr<RetentionTask> start(Lines& lines, unsigned keepDays = 1) {
    auto own = openStore(location_, error_);
    EXPECT_TRUE(own) << error_;
    return std::make_unique<RetentionTask>(
        std::move(own),
        RetentionSettings{
            .keepDays = keepDays, .batch = 2, .pause = 1ms, .every = std::chrono::hours(1)},
        lines.log());
  }

  testing::TempDir dir_;
  std::string location_;
  std::unique_ptr<Store> store_;
  std::string error_;
};

TEST_F(RetentionTaskTest, ARunRemovesTheOldReportsInBatchesAndSaysHowManyOnce) {
  Lines lines;
  auto task = start(lines);
  ASSERT_TRUE(lines.waitForOne());
  task->stop();  // during the hour's wait: it ends now
  const auto logged = lines.all();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].first, LogPriority::kInfo);
  EXPECT_TRUE(logged[0].second.starts_with("retention: removed 5 reports received before "))
      << logged[0].second;
  ReportSummary summary;
  ASSERT_TRUE(store_->summarize(summary, error_)) << error_;
  EXPECT_EQ(summary.reports, 2);
}

TEST_F(RetentionTaskTest, ADatabaseErrorEndsTheRunWithOneWarning) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "/reports.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE DELETE ON reports BEGIN SELECT "
                           "RAISE(ABORT, 'deletion refused here'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  Lines lines;
  auto task = start(lines);
  ASSERT_TRUE(lines.waitForOne());
  task->stop();
  const auto logged = lines.all();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].first, LogPriority::kWarning);
  EXPECT_NE(logged[0].second.find("deletion refused here"), std::string::npos) << logged[0].second;
  ReportSummary summary;
  ASSERT_TRUE(store_->summarize(summary, error_)) << error_;
  EXPECT_EQ(summary.reports, 7);  // the failed batch was rolled back whole
}

// Audit entries go with the reports of their age, but never before kMinAuditKeepDays; a run that
// removed anything says so in the trail, once.
TEST_F(RetentionTaskTest, TheAuditTrailIsKeptAsLongAsTheReportsAndAtLeast180Days) {
  struct Case {
    unsigned keepDays;
    std::vector<std::string> kept;  // the ages in days of the entries left, newest first
  };
  const std::vector<int> ages = {400, 300, 181, 179, 100, 2};
  for (const auto& [keepDays, kept] : std::vector<Case>{
           {1, {"2", "100", "179"}},
           {90, {"2", "100", "179"}},
           {365, {"2", "100", "179", "181", "300"}},
       }) {
    SCOPED_TRACE("keep days " + std::to_string(keepDays));
    location_ = "sqlite:" + dir_.path() + "/keep" + std::to_string(keepDays) + ".db";
    store_ = openStore(location_, error_);
    ASSERT_TRUE(store_) << error_;
    for (const int age : ages) {
      ASSERT_TRUE(store_->recordAudit(
          {.at = utcTimestamp(std::chrono::system_clock::now() - std::chrono::days(age)),
           .actor = "admin",
           .kind = AuditKind::kSettingChange,
           .detail = std::to_string(age)},
          error_))
          << error_;
    }
    Lines lines;
    auto task = start(lines, keepDays);
    // The run's last step is its audit entry: the test stops the task once it is there, since a
    // stop ends a run at its next batch.
    AuditPage page;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (page.rows.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(store_->findAudit({.kind = "retention"}, 0, 0, 100, page, error_)) << error_;
    }
    task->stop();
    ASSERT_TRUE(store_->findAudit({.kind = "setting"}, 0, 0, 100, page, error_)) << error_;
    std::vector<std::string> left;
    for (const auto& entry : page.rows) {
      left.push_back(entry.detail);
    }
    EXPECT_EQ(left, kept);
    ASSERT_TRUE(store_->findAudit({.kind = "retention"}, 0, 0, 100, page, error_)) << error_;
    ASSERT_EQ(page.rows.size(), 1U);
    EXPECT_EQ(page.rows[0].actor, "retention");
    EXPECT_NE(page.rows[0].detail.find(std::to_string(ages.size() - kept.size()) + " 条"),
              std::string::npos)
        << page.rows[0].detail;
  }
}

}  // namespace
}  // namespace netcheck
