#include "collector/health/disk_floor.h"

#include <optional>

#include "collector/health/health.h"
#include "collector/log/log.h"

namespace netcheck {

bool DiskFloor::below(Clock::time_point now) {
  if (folder_.empty() || minFreeBytes_ == 0) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (read_ && now - readAt_ < recheck_) {
    return below_;
  }
  read_ = true;
  readAt_ = now;
  const std::optional<std::uint64_t> free = freeDiskBytes(folder_);
  // A file system that cannot be read keeps the last answer: the database's own errors will say
  // more than a guess.
  if (!free) {
    return below_;
  }
  const bool below = *free < minFreeBytes_;
  if (below != below_) {
    if (below) {
      logLine(LogPriority::kError,
              "free space on the database's disk (" + folder_ + ") is " + std::to_string(*free) +
                  " bytes, below --min-free-disk " + std::to_string(minFreeBytes_) +
                  ": submissions get 503 until space is freed; stored reports stay readable");
    } else {
      logLine(LogPriority::kInfo,
              "free space on the database's disk is above --min-free-disk "
              "again: submissions are taken");
    }
  }
  below_ = below;
  return below_;
}

}  // namespace netcheck
