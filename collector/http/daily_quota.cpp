#include "collector/http/daily_quota.h"

#include <optional>

#include "collector/http/client_address.h"

namespace netcheck {

DailyQuota::Verdict DailyQuota::take(const std::string& address, Clock::time_point now) {
  if (perDay_ == 0) {
    return Verdict::kAllowed;
  }
  const std::optional<IpAddress> parsed = parseIpAddress(address);
  if (parsed && cidrContains(exempt_, *parsed)) {
    return Verdict::kAllowed;
  }
  const std::int64_t day = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  std::lock_guard lock(mutex_);
  if (day != day_) {
    counts_.clear();  // a new day: every address starts again
    day_ = day;
  }
  const std::string key = limitKey(address);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= kMaxKeys) {
      return Verdict::kAllowed;
    }
    it = counts_.emplace(key, Count{}).first;
  }
  Count& count = it->second;
  if (count.used < perDay_) {
    ++count.used;
    return Verdict::kAllowed;
  }
  if (count.said) {
    return Verdict::kRefused;
  }
  count.said = true;
  return Verdict::kFirstRefusal;
}

}  // namespace netcheck
