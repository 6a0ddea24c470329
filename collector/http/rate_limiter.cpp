#include "collector/http/rate_limiter.h"

#include <algorithm>

namespace netcheck {

void RateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  const double minutes =
      std::chrono::duration<double, std::ratio<60>>(now - bucket.updated).count();
  bucket.tokens = std::min(static_cast<double>(perMinute_), bucket.tokens + minutes * perMinute_);
  bucket.updated = now;
}

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
  if (perMinute_ == 0) {
    return true;
  }
  std::lock_guard lock(mutex_);
  // Full buckets carry no information; dropping them once a minute bounds the memory to the
  // addresses seen in about the last minute.
  if (now - lastSweep_ > std::chrono::minutes(1)) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second, now);
      it = it->second.tokens >= perMinute_ ? buckets_.erase(it) : std::next(it);
    }
    lastSweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(address);
  if (fresh) {
    it->second = {static_cast<double>(perMinute_), now};
  } else {
    refill(it->second, now);
  }
  if (it->second.tokens < 1) {
    return false;
  }
  it->second.tokens -= 1;
  return true;
}

}  // namespace netcheck
