#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace netcheck {

// Whether the free space on the database's disk is below the floor that submissions need. The
// writer asks before each batch, so the file system is read (statvfs) at most once a `recheck`,
// and the answer in between is the last one read. Each crossing of the floor is logged once: why
// submissions are refused, and when they are taken again. Safe to call from several threads.
class DiskFloor {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty `folder` or a floor of 0: never below (a database on another machine).
  DiskFloor(std::string folder, std::uint64_t minFreeBytes,
            std::chrono::milliseconds recheck = std::chrono::milliseconds(1000))
      : folder_(std::move(folder)), minFreeBytes_(minFreeBytes), recheck_(recheck) {}

  bool below(Clock::time_point now = Clock::now());

 private:
  std::string folder_;
  std::uint64_t minFreeBytes_;
  std::chrono::milliseconds recheck_;
  std::mutex mutex_;
  bool read_ = false;
  bool below_ = false;
  Clock::time_point readAt_;
};

}  // namespace netcheck
