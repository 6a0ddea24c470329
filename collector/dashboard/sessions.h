#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace netcheck {

using DashboardClock = std::function<std::chrono::steady_clock::time_point()>;

// Logged-in administrators, in memory: a random token per login, handed out as the session
// cookie, and a CSRF token that each of the session's forms carries. A session ends at logout,
// after `idle` without a request, or `lifetime` after the login, whichever comes first. Safe to
// call from several threads.
class SessionStore {
 public:
  SessionStore(std::chrono::seconds idle, std::chrono::seconds lifetime, DashboardClock clock);

  struct Created {
    std::string token;
    std::string csrf;
  };
  Created create();
  // The session's CSRF token, when `token` names a live session; the session's idle time starts
  // over.
  std::optional<std::string> touch(const std::string& token);
  void remove(const std::string& token);

  // Sessions kept at most; the oldest goes when a new one would exceed it.
  static constexpr std::size_t kMaxSessions = 1000;

 private:
  struct Session {
    std::string csrf;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point lastSeen;
  };
  bool expired(const Session& session, std::chrono::steady_clock::time_point now) const;

  std::chrono::seconds idle_;
  std::chrono::seconds lifetime_;
  DashboardClock clock_;
  std::mutex mutex_;
  // Keyed by the SHA-256 of the token, so that looking one up takes no time that depends on how
  // much of a guessed token is right.
  std::unordered_map<std::string, Session> sessions_;
};

// Failed logins per source address: after `maxFailures` within `window`, logins from that address
// are refused until the window has passed since the first of them. A success clears the address.
// An attempt is counted as a failure when it starts, before the slow password check, so that
// guesses sent in parallel are counted as they arrive rather than once each check has ended.
class LoginThrottle {
 public:
  LoginThrottle(unsigned maxFailures, std::chrono::seconds window, DashboardClock clock);

  // Counts an attempt from the address; false, counting nothing, when the address has used up its
  // attempts. The attempt stays counted unless succeeded() follows.
  bool reserveAttempt(const std::string& address);
  // The password was right: the address starts afresh.
  void succeeded(const std::string& address);

 private:
  struct Failures {
    unsigned count = 0;
    std::chrono::steady_clock::time_point first;
  };

  unsigned maxFailures_;
  std::chrono::seconds window_;
  DashboardClock clock_;
  std::mutex mutex_;
  std::map<std::string, Failures> failures_;
};

// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace netcheck
