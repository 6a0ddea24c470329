// Exact acknowledgements against a real SQLite database whose write lock a second connection
// holds for longer than the wait limit: every report answered 200 is in the database afterwards
// and every report answered 503 is not, not even once the lock is released.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "collector/ingest/intake.h"
#include "collector/store/store.h"
#include "testing/common/temp_dir.h"
#include "testing/record/submission_body.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

using testing::submissionBody;

// The replies by school, as they come.
class Outcomes {
 public:
  std::function<void(IntakeReply)> to(const std::string& school) {
    return [this, school](IntakeReply reply) {
      std::lock_guard lock(mutex_);
      replies_[school] = std::move(reply);
      changed_.notify_all();
    };
  }
  bool awaitCount(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
  }
  std::map<std::string, IntakeReply> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, IntakeReply> replies_;
};

TEST(ExactAcknowledgement, A503IsNeverStoredAndA200AlwaysIs) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/reports.db";
  std::string error;
  auto store = openStore("sqlite:" + path, error);
  ASSERT_TRUE(store) << error;
  Intake intake(*store, nullptr, {.waitLimit = 200ms});
  Outcomes outcomes;

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> blocker(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(blocker.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // While the lock is held: the first report is claimed into a transaction that waits for the
  // lock, the rest queue behind it and pass their wait limit; a second wave arrives later.
  std::size_t sent = 0;
  auto send = [&](const std::string& wave, int count) {
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i) {
      const std::string school = wave + std::to_string(i);
      senders.emplace_back([&, school] {
        intake.accept(submissionBody(school), "198.51.100.4", outcomes.to(school));
      });
    }
    for (auto& sender : senders) {
      sender.join();
    }
    sent += static_cast<std::size_t>(count);
  };
  send("early", 20);
  std::this_thread::sleep_for(700ms);
  send("middle", 20);
  std::this_thread::sleep_for(700ms);
  // Held for some 1.4 s: well past the wait limit, well within SQLite's busy timeout.
  ASSERT_EQ(sqlite3_exec(blocker.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  send("after", 10);
  ASSERT_TRUE(outcomes.awaitCount(sent, 30s));
  intake.stop();

  std::vector<StoredReport> rows;
  ASSERT_TRUE(store->listAfter(0, 1000, rows, error)) << error;
  std::map<std::string, std::int64_t> stored;
  for (const auto& row : rows) {
    EXPECT_TRUE(stored.emplace(row.row.clientData.School, row.id).second)
        << row.row.clientData.School << " stored twice";
  }
  std::size_t committed = 0;
  std::size_t refused = 0;
  for (const auto& [school, reply] : outcomes.replies()) {
    if (reply.status == 200) {
      ++committed;
      ASSERT_TRUE(stored.contains(school)) << school << " answered 200 but not stored";
      EXPECT_EQ(reply.body, "{\"id\":" + std::to_string(stored[school]) + "}") << school;
    } else {
      ++refused;
      EXPECT_EQ(reply.status, 503) << school;
      EXPECT_FALSE(stored.contains(school)) << school << " answered 503 but stored";
    }
  }
  EXPECT_EQ(rows.size(), committed);
  // Both outcomes happened: the claimed rows committed after the lock went, the rows still pending
  // at their limit did not, and the reports sent after it were stored.
  EXPECT_GE(refused, 20U);
  EXPECT_GE(committed, 11U);
}

}  // namespace
}  // namespace netcheck
