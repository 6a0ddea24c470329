/*
 * Throttles login attempts by failure counts kept per source key under one mutex. addressSources
 * builds the keys an attempt counts against; reserveAttempt finds the longest pending wait and
 * otherwise counts a failure on every source before the password check; succeeded then clears the
 * first key only.
 */
#include "collector/dashboard/login_throttle.h"

#include <algorithm>

#include "collector/http/client_address.h"

namespace netcheck {

std::vector<LoginSource> addressSources(std::string_view clientAddress,
                                        const LoginSourceLimits& limits) {
  // The address key comes first, which succeeded relies on; prefix keys follow only when
  // ipv6PrefixKey yields one.
  std::vector<LoginSource> out{{limitKey(clientAddress), limits.address}};
  for (const auto& [bits, free] : {std::pair{56, limits.slash56}, std::pair{48, limits.slash48}}) {
    if (auto key = ipv6PrefixKey(clientAddress, bits)) {
      out.push_back({std::move(*key), free});
    }
  }
  return out;
}

LoginThrottle::LoginThrottle(Settings settings, DashboardClock clock)
    : settings_(settings), clock_(std::move(clock)) {}

LoginThrottle::Decision LoginThrottle::reserveAttempt(std::span<const LoginSource> sources,
                                                      const std::function<bool()>& admit) {
  using std::chrono::duration_cast;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Sweeping early when the table is full lets stale entries make room for new sources.
  if (now - lastSweep_ >= std::chrono::minutes(1) || failures_.size() >= settings_.maxSources) {
    std::erase_if(failures_, [&](const auto& entry) {
      return now - entry.second.last >= settings_.forgetAfter;
    });
    lastSweep_ = now;
  }
  auto latest = now;
  std::size_t unknown = 0;
  for (const auto& source : sources) {
    const auto found = failures_.find(source.key);
    if (found == failures_.end()) {
      ++unknown;
    } else {
      latest = std::max(latest, found->second.nextAllowed);
    }
  }
  if (latest > now) {
    const auto left = latest - now;
    auto seconds = duration_cast<std::chrono::seconds>(left);
    // Round up so the reply never ends before nextAllowed: 1.2 s left gives 2 s.
    if (seconds < left) {
      ++seconds;
    }
    return {Verdict::kWait, seconds};
  }
  // Each unknown key would add an entry, so refusing here keeps the table bounded and counts
  // nothing.
  if (failures_.size() + unknown > settings_.maxSources || (admit && !admit())) {
    return {Verdict::kBusy, std::chrono::seconds(1)};
  }
  for (const auto& source : sources) {
    auto& entry = failures_[source.key];
    ++entry.count;
    entry.last = now;
    if (entry.count <= source.freeFailures) {
      entry.nextAllowed = now;
      continue;
    }
    auto wait = settings_.firstWait;
    // With one free failure and firstWait 1 s, counts 2, 3 and 4 wait 1, 2 and 4 s.
    for (unsigned i = source.freeFailures + 1; i < entry.count && wait < settings_.maxWait; ++i) {
      wait *= 2;
    }
    entry.nextAllowed = now + std::min(wait, settings_.maxWait);
  }
  return {Verdict::kCheck, std::chrono::seconds(0)};
}

void LoginThrottle::succeeded(std::span<const LoginSource> sources) {
  if (sources.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  failures_.erase(sources.front().key);
}

}  // namespace netcheck
