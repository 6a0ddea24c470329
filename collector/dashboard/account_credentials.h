#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/dashboard/sessions.h"
#include "collector/store/store.h"

namespace netcheck {

// The accounts as the database keeps them, shared by every instance: each one's password hash and
// generation (accountGeneration), which each of its sessions and device cookies carries. An
// account is read again whenever the copy here is older than `maxAge`, so that a new password, a
// reset or a disabling (on any instance, or from the command line) ends the account's sessions and
// device cookies everywhere within that time. Safe to call from several threads.
class AccountCredentials {
 public:
  struct Current {
    std::string hash;        // empty: no such account, or a disabled one: nobody gets in
    std::string generation;  // empty with it
    AccountRole role = AccountRole::kViewer;
    std::vector<std::string> districts{};
    bool mustChangePassword = false;
  };

  // `store` may be null (a database the dashboard cannot read): then nobody gets in.
  AccountCredentials(Store* store, DashboardClock clock,
                     std::chrono::milliseconds maxAge = std::chrono::seconds(1));

  // The stored account, read again when the copy is older than `maxAge`. When the database cannot
  // be read, the copy there is stays (and the failure is logged).
  Current current(const std::string& name);
  // The copy as it is, without reading the database: for quick decisions on a connection's thread
  // that are checked again before anything is granted.
  Current cached(const std::string& name);
  // The next current() of every account reads the database.
  void forget();

  // Accounts kept in memory at most; the copies are dropped when one more would exceed it. Only
  // accounts that exist are kept, so that names typed at the login page cannot fill it.
  static constexpr std::size_t kMaxAccounts = 1000;

 private:
  struct Copy {
    Current current;
    std::chrono::steady_clock::time_point readAt;
  };
  Store* store_;
  DashboardClock clock_;
  std::chrono::milliseconds maxAge_;
  std::mutex readMutex_;  // one reader of the database at a time
  std::mutex mutex_;      // guards the copies
  std::map<std::string, Copy> copies_;
};

}  // namespace netcheck
