#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "collector/dashboard/sessions.h"

namespace netcheck {

class Store;

// The administrator's password as the database keeps it, shared by every instance: its hash, and
// its generation, which each session and device cookie carries. It is read again whenever the copy
// here is older than `maxAge`, so that a new password (a new first line in the password file, or a
// reset from the command line, on any instance) ends every session and device cookie everywhere
// within that time. Safe to call from several threads.
class AdminCredentials {
 public:
  struct Current {
    std::string hash;        // empty: no password, nobody gets in
    std::string generation;  // empty with it
  };

  // `store` may be null (a database the dashboard cannot read): then there is no password.
  AdminCredentials(Store* store, DashboardClock clock,
                   std::chrono::milliseconds maxAge = std::chrono::seconds(1));

  // The stored password, read again when the copy is older than `maxAge`. When the database cannot
  // be read, the copy it has stays (and the failure is logged).
  Current current();
  // The copy as it is, without reading the database: for quick decisions on a connection's thread
  // that are checked again before anything is granted.
  Current cached();
  // The next current() reads the database.
  void forget();

 private:
  Store* store_;
  DashboardClock clock_;
  std::chrono::milliseconds maxAge_;
  std::mutex readMutex_;  // one reader of the database at a time
  std::mutex mutex_;      // guards the copy
  Current copy_;
  std::chrono::steady_clock::time_point readAt_{};
  bool read_ = false;
};

}  // namespace netcheck
