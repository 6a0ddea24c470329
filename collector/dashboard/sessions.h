#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace netcheck {

using DashboardClock = std::function<std::chrono::steady_clock::time_point()>;

// Logged-in administrators, in memory: a random token per login, handed out as the session
// cookie, and a CSRF token that each of the session's forms carries. A session ends at logout,
// after `idle` without a request, or `lifetime` after the login, whichever comes first, and at once
// when the administrator's password changes: each session carries the password's generation it
// was made with. Safe to call from several threads.
class SessionStore {
 public:
  SessionStore(std::chrono::seconds idle, std::chrono::seconds lifetime, DashboardClock clock);

  struct Created {
    std::string token;
    std::string csrf;
  };
  Created create(const std::string& generation);
  // The session's CSRF token, when `token` names a live session of the password's `generation`;
  // the session's idle time starts over. A session of another generation ends.
  std::optional<std::string> touch(const std::string& token, const std::string& generation);
  void remove(const std::string& token);

  // Sessions kept at most; the oldest goes when a new one would exceed it.
  static constexpr std::size_t kMaxSessions = 1000;

 private:
  struct Session {
    std::string csrf;
    std::string generation;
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

// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace netcheck
