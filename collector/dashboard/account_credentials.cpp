/*
 * Caches each account's hash, generation, role, districts and change flag from the store for at
 * most maxAge. current() returns a fresh copy under mutex_; otherwise it serialises store reads
 * under readMutex_ and checks again, so concurrent callers needing the same stale account do one
 * read. cached() returns whatever copy exists, and forget() drops them all.
 */
#include "collector/dashboard/account_credentials.h"

#include <optional>

#include "collector/dashboard/accounts.h"
#include "collector/log/log.h"

namespace netcheck {

AccountCredentials::AccountCredentials(Store* store, DashboardClock clock,
                                       std::chrono::milliseconds maxAge)
    : store_(store), clock_(std::move(clock)), maxAge_(maxAge) {}

AccountCredentials::Current AccountCredentials::cached(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = copies_.find(name);
  return found == copies_.end() ? Current{} : found->second.current;
}

void AccountCredentials::forget() {
  std::lock_guard lock(mutex_);
  copies_.clear();
}

AccountCredentials::Current AccountCredentials::current(const std::string& name) {
  if (store_ == nullptr) {
    return {};
  }
  const auto fresh = [&](std::chrono::steady_clock::time_point now) -> std::optional<Current> {
    std::lock_guard lock(mutex_);
    const auto found = copies_.find(name);
    if (found != copies_.end() && now - found->second.readAt < maxAge_) {
      return found->second.current;
    }
    return std::nullopt;
  };
  if (auto copy = fresh(clock_())) {
    return *copy;
  }
  std::lock_guard reading(readMutex_);
  // Another thread may have read it while this one waited.
  const auto now = clock_();
  if (auto copy = fresh(now)) {
    return *copy;
  }
  std::string error;
  std::optional<Account> account;
  // The store is read outside mutex_, so cached() is not blocked by a slow database.
  const bool read = store_->getAccount(name, account, error);
  std::lock_guard lock(mutex_);
  if (!read) {
    logLine(LogPriority::kError, "cannot read the account " + name + ": " + error);
    const auto found = copies_.find(name);
    // The old copy keeps its old readAt, so the next call tries the database again.
    return found == copies_.end() ? Current{} : found->second.current;
  }
  if (!account) {
    copies_.erase(name);
    return {};
  }
  Current current;
  // A disabled or hashless account is still cached, as an empty Current.
  if (!account->disabled && !account->passwordHash.empty()) {
    current = {account->passwordHash, accountGeneration(*account), account->role,
               account->districts, account->mustChangePassword};
  }
  // With 1000 copies held, a 1001st name clears the whole map instead of evicting one.
  if (copies_.size() >= kMaxAccounts && !copies_.contains(name)) {
    copies_.clear();
  }
  copies_[name] = {current, now};
  return current;
}

}  // namespace netcheck
