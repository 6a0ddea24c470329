/*
 * Drives HealthCheck through the route it installs, against a real SQLite file in a temporary
 * folder: a healthy store, an unreadable or slow one, a disk floor above the free space, and reuse
 * of a recent result. It also checks how localDatabaseFolder cuts sqlite paths.
 */
#include "collector/health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

class Healthz : public ::testing::Test {
 protected:
  // The database is created up front so the first check finds a readable store.
  Healthz() : db_(dir_.path() + "/reports.db") {
    std::string error;
    EXPECT_TRUE(openSqliteStore(db_, error)) << error;
  }

  HealthSettings settings() {
    HealthSettings s;
    // opened_ counts every connection the check asks for; the reuse test compares it with the
    // number of probes.
    s.openStore = [this](std::string& error) {
      ++opened_;
      return openSqliteStore(db_, error);
    };
    s.dataFolder = dir_.path();
    // With reuse at zero each probe runs a new check unless a test sets a window.
    s.reuse = 0ms;
    return s;
  }

  // GET /healthz through the route the check installs: status and body.
  static std::pair<int, std::string> get(HealthCheck& health) {
    Router router;
    health.install(router);
    const auto* route = router.find("GET", "/healthz");
    EXPECT_NE(route, nullptr);
    std::promise<HttpResponse> answered;
    // The responder may run on the check thread, so a promise carries the response back; the wait
    // is capped at ten seconds so a lost reply fails the test instead of hanging it.
    route->asyncHandler(HttpRequest{}, [&](HttpResponse res) { answered.set_value(res); });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto res = future.get();
    return {res.status, res.body};
  }

  testing::TempDir dir_;
  std::string db_;
  std::atomic<int> opened_{0};
};

TEST_F(Healthz, OkWhileTheStoreAnswersAndTheDiskHasRoom) {
  HealthCheck health(settings());
  EXPECT_EQ(get(health), std::make_pair(200, std::string("ok\n")));
}

TEST_F(Healthz, StoreWhenTheDatabaseCannotBeReadOrAnswersTooLate) {
  {
    // Overwritten with something that is not a database (root reads every file, so a mode
    // would not stop the test's own process).
    std::ofstream(db_, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
    // The store's companion files beside the overwritten database are removed as well, so only the
    // garbage file is left to open.
    std::remove((db_ + "-wal").c_str());
    std::remove((db_ + "-shm").c_str());
    HealthCheck health(settings());
    EXPECT_EQ(get(health), std::make_pair(503, std::string("store\n")));
  }
  auto slow = settings();
  // The store takes 150 ms against a 50 ms deadline, and it also returns no store, so either
  // condition yields "store".
  slow.deadline = 50ms;
  slow.openStore = [](std::string& error) -> std::unique_ptr<Store> {
    std::this_thread::sleep_for(150ms);
    error = "too slow";
    return nullptr;
  };
  HealthCheck health(std::move(slow));
  EXPECT_EQ(get(health), std::make_pair(503, std::string("store\n")));
}

TEST_F(Healthz, DiskBelowTheFloor) {
  const auto free = freeDiskBytes(dir_.path());
  ASSERT_TRUE(free);
  auto s = settings();
  // The floor is set 1 GiB above the space free now, so the check reports "disk" even if free
  // space shifts a little during the test.
  s.minFreeBytes = *free + (std::uint64_t{1} << 30);
  HealthCheck health(std::move(s));
  EXPECT_EQ(get(health), std::make_pair(503, std::string("disk\n")));
}

TEST_F(Healthz, ARecentResultAnswersProbesWithoutTouchingTheDatabase) {
  auto s = settings();
  s.reuse = 60s;
  HealthCheck health(std::move(s));
  // Twenty probes fall inside a 60 s reuse window, so only the first runs a check and opened_
  // stays at 1.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(get(health).first, 200);
  }
  EXPECT_EQ(opened_.load(), 1);
}

TEST(LocalDatabaseFolder, OnlyForSqlite) {
  EXPECT_EQ(localDatabaseFolder("sqlite:/var/lib/netcheck/netcheck.db"), "/var/lib/netcheck");
  EXPECT_EQ(localDatabaseFolder("sqlite:./netcheck.db"), ".");
  EXPECT_EQ(localDatabaseFolder("sqlite:netcheck.db"), ".");
  EXPECT_EQ(localDatabaseFolder("sqlite:/netcheck.db"), "/");
  EXPECT_EQ(localDatabaseFolder("postgresql://c@db/netcheck"), "");
}

}  // namespace
}  // namespace netcheck
