#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/dashboard/sessions.h"

namespace netcheck {

// One count that an attempt is held to: who (an address, a network, a device) and how many of
// its failures cost nothing before the waits begin.
struct LoginSource {
  std::string key;
  unsigned freeFailures = 1;
};

// How many failures each network may have before its waits begin.
struct LoginSourceLimits {
  unsigned address = 1;  // an IPv4 address, an IPv6 /64 (one subscriber)
  unsigned slash56 = 20;
  unsigned slash48 = 100;
};

// The counts an attempt from `clientAddress` is held to: an IPv4 address alone (never a wider
// IPv4 network, so that a carrier's shared pool is not held back as a whole); an IPv6 address by
// its /64, /56 and /48, so that guesses spread over the /64s of one customer's network still add
// up. The narrowest comes first.
std::vector<LoginSource> addressSources(std::string_view clientAddress,
                                        const LoginSourceLimits& limits);

// Failed logins, per source: after a source's free failures (a typing mistake), each failure
// doubles the wait before its next attempt is checked (the first wait `firstWait`, at most
// `maxWait`), so that a few mistakes cost seconds while guessing gets slow, and nobody is locked
// out: once its wait has passed, the right password always gets in. An attempt is held to several
// sources at once (an address and its wider networks) and waits for the longest of their waits.
// An attempt counts as a failure of each of its sources when it is let through, before the slow
// check, so that guesses sent in parallel are held back as they arrive; a success clears the
// narrowest source only, so that one right password does not wipe out a network's count. A source
// is forgotten after `forgetAfter` without attempts. Safe to call from several threads.
class LoginThrottle {
 public:
  struct Settings {
    std::chrono::milliseconds firstWait{1000};
    std::chrono::milliseconds maxWait = std::chrono::minutes(5);
    std::chrono::seconds forgetAfter = std::chrono::hours(1);
    LoginSourceLimits limits;
    // Sources counted at most. Attempts that are let through make the entries, and those are
    // bounded by how fast passwords are checked; should the table fill all the same, further
    // attempts of new sources are refused rather than counted by forgetting others.
    std::size_t maxSources = 100000;
  };
  enum class Verdict {
    kCheck,  // check the password now
    kWait,   // a source must wait `retryAfter`
    kBusy,   // not admitted (no room to check it, or to count it); not counted
  };
  struct Decision {
    Verdict verdict = Verdict::kCheck;
    std::chrono::seconds retryAfter{0};
  };

  LoginThrottle(Settings settings, DashboardClock clock);

  // Lets an attempt held to `sources` through unless one of them must wait. `admit`, when given,
  // is asked last, before anything is counted (it queues the check): when it says no, the
  // attempt is busy and counts as nothing.
  Decision reserveAttempt(std::span<const LoginSource> sources,
                          const std::function<bool()>& admit = nullptr);
  // The password was right: the narrowest source starts afresh.
  void succeeded(std::span<const LoginSource> sources);

  const Settings& settings() const { return settings_; }

 private:
  struct Failures {
    unsigned count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point nextAllowed;
  };

  Settings settings_;
  DashboardClock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Failures> failures_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace netcheck
