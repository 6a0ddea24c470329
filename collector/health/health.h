#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/http/router.h"
#include "collector/store/store.h"

namespace netcheck {

struct HealthSettings {
  // Opens a new connection to the database: a check that reuses an open one would not notice a
  // database that can no longer be opened or read.
  std::function<std::unique_ptr<Store>(std::string& error)> openStore;
  // The folder whose file system holds the database, and the free space below which the check
  // fails; empty: no disk to check (a database on another machine).
  std::string dataFolder;
  std::uint64_t minFreeBytes = 0;
  // A check slower than this fails.
  std::chrono::milliseconds deadline{1000};
  // A result this young answers later requests too, so that probes cannot load the database.
  std::chrono::milliseconds reuse{1000};
};

// GET /healthz for monitors and load balancers, with no login and no data: 200 "ok" when a new
// connection to the store answers a trivial read within the deadline and the disk has room, or
// 503 with one word, "store" or "disk". Checks run one at a time on a thread of their own;
// requests that arrive meanwhile wait for that check's answer.
class HealthCheck {
 public:
  explicit HealthCheck(HealthSettings settings);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Adds GET /healthz; this object must outlive the server that serves it.
  void install(Router& router);

 private:
  using Clock = std::chrono::steady_clock;
  void answer(Responder responder);
  void loop();
  std::string check();  // "" when healthy, else the one-word reason

  HealthSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Responder> waiting_;
  bool stopping_ = false;
  bool checked_ = false;
  Clock::time_point checkedAt_;
  std::string lastProblem_;
  std::thread thread_;
};

// The folder of a "sqlite:PATH" database; empty for a database on a server.
std::string localDatabaseFolder(std::string_view location);

// Free bytes for an unprivileged user on the file system that holds `folder`; nothing when it
// cannot be read.
std::optional<std::uint64_t> freeDiskBytes(const std::string& folder);

}  // namespace netcheck
