#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace netcheck {

// Submissions per source address: a token bucket per address that holds `perMinute` tokens and
// refills at `perMinute` a minute, so a whole school behind one address can submit in a burst.
// A limit of 0 lets everything through. Safe to call from several threads.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(unsigned perMinute) : perMinute_(perMinute) {}

  bool allow(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  void refill(Bucket& bucket, Clock::time_point now) const;

  unsigned perMinute_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point lastSweep_{};
};

}  // namespace netcheck
