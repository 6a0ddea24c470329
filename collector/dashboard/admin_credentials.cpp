/*
 * Caches the administrator's stored password hash and its generation, reading them again through
 * readStoredPassword once the copy is older than maxAge or after forget(). mutex_ guards the copy
 * and its read time, while readMutex_ lets one thread at a time read the database; a waiting
 * thread checks freshness again so it can reuse another thread's read.
 */
#include "collector/dashboard/admin_credentials.h"

#include "collector/dashboard/password.h"
#include "collector/log/log.h"

namespace netcheck {

AdminCredentials::AdminCredentials(Store* store, DashboardClock clock,
                                   std::chrono::milliseconds maxAge)
    : store_(store), clock_(std::move(clock)), maxAge_(maxAge) {}

AdminCredentials::Current AdminCredentials::cached() {
  std::lock_guard lock(mutex_);
  return copy_;
}

void AdminCredentials::forget() {
  std::lock_guard lock(mutex_);
  read_ = false;
}

AdminCredentials::Current AdminCredentials::current() {
  if (store_ == nullptr) {
    return {};
  }
  const auto fresh = [this](std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    return read_ && now - readAt_ < maxAge_;
  };
  if (fresh(clock_())) {
    return cached();
  }
  std::lock_guard reading(readMutex_);
  // Another thread may have read it while this one waited.
  const auto now = clock_();
  if (fresh(now)) {
    return cached();
  }
  std::string error;
  const auto hash = readStoredPassword(*store_, error);
  std::lock_guard lock(mutex_);
  // A failed read leaves read_ and readAt_ as they were, so the next call tries the database
  // again.
  if (!hash) {
    logLine(LogPriority::kError, "cannot read the administrator's password: " + error);
    return copy_;
  }
  copy_ = {*hash, hash->empty() ? std::string() : passwordGeneration(*hash)};
  readAt_ = now;
  read_ = true;
  return copy_;
}

}  // namespace netcheck
