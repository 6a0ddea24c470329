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

// Failed logins, per source: after `freeFailures` failures that cost nothing (a typing mistake),
// each failure doubles the wait before that source's next attempt is checked (the first wait
// `firstWait`, at most `maxWait`), so that a few mistakes cost seconds while guessing gets slow,
// and nobody is locked out: once its wait has passed, the right password always gets in. The caller
// names the source (an address, an IPv6 client by its /64). Across all sources at most
// `checksPerSecond` passwords are checked a second, so that guesses spread over many addresses
// cannot take every processor. An attempt counts as a failure when it is let through, before the
// slow check, so that guesses sent in parallel are held back as they arrive; a success clears the
// source. A source is forgotten after `forgetAfter` without attempts. Safe to call from several
// threads.
class LoginThrottle {
 public:
  struct Settings {
    unsigned freeFailures = 1;
    std::chrono::milliseconds firstWait{1000};
    std::chrono::milliseconds maxWait = std::chrono::minutes(5);
    unsigned checksPerSecond = 10;
    std::chrono::seconds forgetAfter = std::chrono::hours(1);
  };
  enum class Verdict {
    kCheck,  // check the password now
    kWait,   // this source must wait `retryAfter`
    kBusy,   // too many checks this second, whoever asks
  };
  struct Decision {
    Verdict verdict = Verdict::kCheck;
    std::chrono::seconds retryAfter{0};
  };

  LoginThrottle(Settings settings, DashboardClock clock);

  Decision reserveAttempt(const std::string& source);
  // The password was right: the source starts afresh.
  void succeeded(const std::string& source);

 private:
  struct Failures {
    unsigned count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point nextAllowed;
  };

  Settings settings_;
  DashboardClock clock_;
  std::mutex mutex_;
  std::map<std::string, Failures> failures_;
  std::chrono::steady_clock::time_point lastSweep_{};
  double checkTokens_;
  std::chrono::steady_clock::time_point tokensUpdated_{};
};

// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace netcheck
