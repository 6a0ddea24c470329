// The Intake over a store whose transactions the test holds, fails or lets through.
#include "collector/ingest/intake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "collector/ingest/batch_writer.h"
#include "collector/ingest/submission.h"
#include "testing/record/submission_body.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

using testing::submissionBody;

// Each insert records its batch size and wakes waiters, then blocks while the store is held. On
// release it either fails the whole batch or stores every row, giving ids counted from 1 in the
// order stored and id 0 to a row whose school is "refused".
class FakeStore final : public ReportSink {
 public:
  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    // The batch is recorded and announced before the wait, so waitForBatches sees a transaction
    // that is still blocked inside insert.
    std::unique_lock lock(mutex_);
    batches_.push_back(rows.size());
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    // Cleared first, so a failed batch returns no ids at all.
    ids.clear();
    if (fail_) {
      error = "disk I/O error";
      return false;
    }
    for (const auto& row : rows) {
      // A refused row takes no place in stored_, so the rows after it keep consecutive ids: first,
      // a, refused, b get 1, 2, 0, 3.
      if (row.clientData.School == "refused") {  // as a database refuses a row it cannot hold
        ids.push_back(0);
        error = "index row size exceeds btree maximum";
        continue;
      }
      stored_.push_back(row);
      ids.push_back(static_cast<std::int64_t>(stored_.size()));
    }
    return true;
  }

  // hold keeps the current fail flag. The flag set by release stays in force, so release(true)
  // fails the blocked batch and every later one.
  void hold() { set(false, fail_); }
  void release(bool fail = false) { set(true, fail); }
  void waitForBatches(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A fatal assertion inside this helper returns only from the helper; the test goes on to its
    // next steps.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return batches_.size() >= count; }));
  }
  std::vector<std::size_t> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> schools() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& row : stored_) {
      out.push_back(row.clientData.School);
    }
    return out;
  }
  ReportRow row(std::size_t i) {
    std::lock_guard lock(mutex_);
    return stored_.at(i);
  }

 private:
  void set(bool open, bool fail) {
    std::lock_guard lock(mutex_);
    open_ = open;
    fail_ = fail;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool fail_ = false;
  std::vector<std::size_t> batches_;
  std::vector<ReportRow> stored_;
};

// Collects the replies of several requests, by name.
class Replies {
 public:
  std::function<void(IntakeReply)> to(const std::string& name) {
    return [this, name](IntakeReply reply) {
      std::lock_guard lock(mutex_);
      // Checks that Intake calls `done` once per request, even across threads.
      EXPECT_FALSE(got_.contains(name)) << name << " answered twice";
      got_[name] = std::move(reply);
      changed_.notify_all();
    };
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return got_.contains(name);
  }
  IntakeReply await(const std::string& name, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // On timeout it returns a default reply with status 0, so the status checks that follow fail
    // as well.
    if (!changed_.wait_for(lock, limit, [&] { return got_.contains(name); })) {
      ADD_FAILURE() << name << " got no reply";
      return {};
    }
    return got_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, IntakeReply> got_;
};

TEST(Intake, CommitsAndKeepsWhatItLearnedAboutTheReport) {
  FakeStore store;
  Intake intake(store, nullptr);
  Replies replies;
  intake.accept(submissionBody("一中"), "198.51.100.4", replies.to("a"), "curl/7.64.1");
  const auto reply = replies.await("a");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":1})");
  const auto row = store.row(0);
  EXPECT_EQ(row.clientData.School, "一中");
  EXPECT_EQ(encodeClientData(row.clientData), submissionBody("一中"));
  EXPECT_EQ(row.sourceIp, "198.51.100.4");
  EXPECT_EQ(row.userAgent, "curl/7.64.1");
  // The row carries the Analysis computed at ingest together with the fields.
  EXPECT_TRUE(row.analysis.publicIpMismatch);  // the agent saw 203.0.113.7
  EXPECT_TRUE(row.analysis.privateDnsOnly);
  EXPECT_TRUE(
      std::regex_match(row.receivedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << row.receivedAt;
}

TEST(Intake, RefusesOnTheCallingThreadWithoutTouchingTheStore) {
  FakeStore store;
  Intake intake(store, nullptr);
  Replies replies;
  // A non-string school is refused with 400 by the parser, before any size check.
  intake.accept("{\"school\":1}", "198.51.100.4", replies.to("bad"));
  // A school of kMaxBodyBytes bytes is over that field's own limit, and the test expects 413.
  intake.accept(submissionBody(std::string(kMaxBodyBytes, 'x')), "198.51.100.4", replies.to("big"));
  intake.accept(submissionBody(std::string(2000, 'x')), "198.51.100.4", replies.to("long school"));
  // A school of one space trims to empty; the test expects that refusal to be answered 413 as
  // well.
  intake.accept(submissionBody(" "), "198.51.100.4", replies.to("no school"));
  // Answered before accept returned.
  for (const char* name : {"bad", "big", "long school", "no school"}) {
    ASSERT_TRUE(replies.has(name)) << name;
  }
  EXPECT_EQ(replies.await("bad").status, 400);
  EXPECT_NE(replies.await("bad").body.find("上报内容无效"), std::string::npos);
  EXPECT_EQ(replies.await("big").status, 413);
  EXPECT_EQ(replies.await("long school").status, 413);
  EXPECT_NE(replies.await("long school").body.find("school"), std::string::npos);
  EXPECT_EQ(replies.await("no school").status, 413);

  // Calling stop twice checks that it can be repeated; the accept after it is answered 503 before
  // returning.
  intake.stop();
  intake.stop();
  intake.accept(submissionBody("late"), "198.51.100.4", replies.to("late"));
  ASSERT_TRUE(replies.has("late"));
  EXPECT_EQ(replies.await("late").status, 503);
  EXPECT_TRUE(store.batches().empty());
}

// While a transaction hangs, the rows queued behind it are answered 503 at their wait limit and
// dropped; the claimed row keeps waiting and is answered by its transaction's outcome.
TEST(Intake, AbandonsOnlyRowsThatAreStillPending) {
  FakeStore store;
  Intake intake(store, nullptr, {.waitLimit = 300ms});
  Replies replies;
  store.hold();
  intake.accept(submissionBody("claimed"), "198.51.100.4", replies.to("claimed"));
  // Waiting here makes sure "claimed" is already inside a transaction, so late1 and late2 stay
  // pending behind it.
  store.waitForBatches(1);
  intake.accept(submissionBody("late1"), "198.51.100.4", replies.to("late1"));
  intake.accept(submissionBody("late2"), "198.51.100.4", replies.to("late2"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(replies.await("late1").status, 503);
  EXPECT_EQ(replies.await("late2").status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // at the limit, not at the commit
  // Having slept 400 ms, past the 300 ms limit, the claimed row has still no reply: once claimed,
  // it waits for the outcome of its transaction.
  std::this_thread::sleep_for(400ms);                       // past the claimed row's limit too
  EXPECT_FALSE(replies.has("claimed"));
  store.release();
  EXPECT_EQ(replies.await("claimed").status, 200);
  intake.stop();
  EXPECT_EQ(store.schools(), std::vector<std::string>{"claimed"});
  // One batch in all: the abandoned rows were dropped and never written later.
  EXPECT_EQ(store.batches(), std::vector<std::size_t>{1});
}

TEST(Intake, FullQueueAnswers503AtOnce) {
  FakeStore store;
  ReportRow probe;
  probe.clientData = std::get<ClientData>(parseSubmission(submissionBody("0")));
  // Room for about three rows of this size.
  const std::size_t rowSize = BatchWriter::rowBytes(probe) + 200;
  Intake intake(store, nullptr, {.waitLimit = 30s, .maxQueueBytes = 3 * rowSize});
  Replies replies;
  store.hold();
  for (const char* name : {"0", "1", "2", "3", "4"}) {
    intake.accept(submissionBody(name), "198.51.100.4", replies.to(name));
  }
  // The held rows (claimed or pending) fill the queue; the rest are refused before accept returns.
  int refused = 0;
  for (const char* name : {"0", "1", "2", "3", "4"}) {
    if (replies.has(name)) {
      EXPECT_EQ(replies.await(name).status, 503) << name;
      ++refused;
    }
  }
  // The bounds are loose because how many rows fit while the store is held depends on timing.
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 3);
  store.release();
  intake.stop();
  // Every row not refused is stored once the store is released, before stop returns.
  EXPECT_EQ(store.schools().size(), 5U - static_cast<std::size_t>(refused));
}

TEST(Intake, ARowTheStoreRefusesFailsAloneInItsBatch) {
  FakeStore store;
  Intake intake(store, nullptr, {.waitLimit = 30s});
  Replies replies;
  store.hold();
  intake.accept(submissionBody("first"), "198.51.100.4", replies.to("first"));
  // With the first transaction blocked, the next three rows queue together, and the store sees
  // them as one batch of three.
  store.waitForBatches(1);
  for (const char* name : {"a", "refused", "b"}) {
    intake.accept(submissionBody(name), "198.51.100.4", replies.to(name));
  }
  store.release();
  EXPECT_EQ(replies.await("first").status, 200);
  EXPECT_EQ(replies.await("a").status, 200);
  // Only the row given id 0 fails; its neighbours in the same transaction get 200.
  EXPECT_EQ(replies.await("refused").status, 503);
  EXPECT_EQ(replies.await("b").status, 200);
  intake.stop();
  EXPECT_EQ(store.batches(), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(store.schools(), (std::vector<std::string>{"first", "a", "b"}));
}

TEST(Intake, FailedBatchFailsEveryRowAtOnceWithoutRetrying) {
  FakeStore store;
  Intake intake(store, nullptr, {.waitLimit = 30s});
  Replies replies;
  store.hold();
  intake.accept(submissionBody("first"), "198.51.100.4", replies.to("first"));
  store.waitForBatches(1);
  for (const char* name : {"a", "b", "c", "d"}) {
    intake.accept(submissionBody(name), "198.51.100.4", replies.to(name));
  }
  // The fail flag stays set, so the batch of four behind the first one fails too, with no retry:
  // two batches in all.
  store.release(/*fail=*/true);
  for (const char* name : {"first", "a", "b", "c", "d"}) {
    EXPECT_EQ(replies.await(name).status, 503) << name;
  }
  intake.stop();
  // One transaction for the first row, one for the four queued behind it, and no more.
  EXPECT_EQ(store.batches(), (std::vector<std::size_t>{1, 4}));
  EXPECT_TRUE(store.schools().empty());
}

}  // namespace
}  // namespace netcheck
