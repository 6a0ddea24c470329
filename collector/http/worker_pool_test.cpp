/*
 * Tests the pool's queue limit and the priority at which its jobs run.
 */
#include "collector/http/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>

namespace netcheck {
namespace {

// The priority a job of the pool runs at, against the caller's.
int niceOfJob(WorkerPool& pool) {
  // The promise carries the nice value read on the worker thread itself, since getpriority with a
  // thread id reports that thread alone.
  std::promise<int> nice;
  EXPECT_TRUE(pool.post([&nice] {
    nice.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  }));
  return nice.get_future().get();
}

TEST(WorkerPool, ANicePoolRunsItsJobsBelowTheCallersPriority) {
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  WorkerPool plain(1, 4);
  WorkerPool nice(1, 4, 10);
  EXPECT_EQ(niceOfJob(plain), own);
  // Nice values top out at 19, so a caller already at 15 expects 19, not 25.
  EXPECT_EQ(niceOfJob(nice), std::min(own + 10, 19));
}

TEST(WorkerPool, RefusesWhenItsQueueIsFull) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.post([&started, released] {
    started.set_value();
    released.wait();
  }));
  // Waiting here makes sure the first job has left the queue, so the next post fills the single
  // slot and the third is refused.
  started.get_future().wait();  // the thread is busy, the queue empty
  EXPECT_TRUE(pool.post([] {}));
  EXPECT_FALSE(pool.post([] {}));
  // Releases the blocked job so the destructor's stop can join the thread.
  release.set_value();
}

}  // namespace
}  // namespace netcheck
