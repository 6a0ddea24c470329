#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace netcheck {

using DashboardClock = std::function<std::chrono::steady_clock::time_point()>;

// Logged-in accounts, in memory: a random token per login, handed out as the session
// cookie, and a CSRF token that each of the session's forms carries. A session ends at logout,
// after `idle` without a request, or `lifetime` after the login, whichever comes first, and at once
// when its account's password changes or the account is disabled: each session carries its
// account's generation it was made with. Safe to call from several threads.
class SessionStore {
 public:
  SessionStore(std::chrono::seconds idle, std::chrono::seconds lifetime, DashboardClock clock);

  struct Created {
    std::string token;
    std::string csrf;
  };
  // A session of `account`, made while the account's generation was `generation`.
  Created create(const std::string& account, const std::string& generation);
  // The account of a live session; nothing for a token that names none. Its generation is the
  // caller's to read and hand to touch().
  std::optional<std::string> accountOf(const std::string& token);
  // The session's CSRF token, when `token` names a live session of its account's `generation`;
  // the session's idle time starts over. A session of another generation ends.
  std::optional<std::string> touch(const std::string& token, const std::string& generation);
  void remove(const std::string& token);

  // Sessions kept at most; the oldest goes when a new one would exceed it.
  static constexpr std::size_t kMaxSessions = 1000;

 private:
  struct Session {
    std::string account;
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
