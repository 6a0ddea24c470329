#include "collector/http/daily_quota.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "collector/http/client_address.h"

namespace netcheck {
namespace {

// "2001:db8:1::/48" for an address of that /48.
std::string wideKeyOf(IpAddress address) {
  std::fill(address.bytes.begin() + 6, address.bytes.end(), std::uint8_t{0});
  return formatIpAddress(address) + "/48";
}

}  // namespace

unsigned DailyQuota::defaultWideLimit(unsigned perDay) {
  constexpr unsigned kMax = std::numeric_limits<unsigned>::max();
  return perDay > kMax / 10 ? kMax : perDay * 10;
}

DailyQuota::DailyQuota(Limits limits, std::vector<Cidr> exempt)
    : limits_(limits), exempt_(std::move(exempt)) {}

std::size_t DailyQuota::entries() {
  std::lock_guard lock(mutex_);
  return counts_.size() + wide_.size();
}

DailyQuota::Verdict DailyQuota::takeFrom(Count& count, unsigned limit) {
  if (limit == 0 || count.used < limit) {
    ++count.used;
    return Verdict::kAllowed;
  }
  if (count.said) {
    return Verdict::kRefused;
  }
  count.said = true;
  return Verdict::kFirstRefusal;
}

void DailyQuota::fold(Wide& wide) {
  for (const auto& key : wide.narrow) {
    counts_.erase(key);  // its submissions are in the /48's count already
  }
  wide.narrow.clear();
  wide.narrow.shrink_to_fit();
  wide.folded = true;
}

// Each /64 entry is made once and folded at most once, so the walk over `foldable_` costs no more
// than the entries made.
bool DailyQuota::foldOne() {
  while (!foldable_.empty()) {
    const std::string key = std::move(foldable_.back());
    foldable_.pop_back();
    const auto it = wide_.find(key);
    if (it != wide_.end() && !it->second.folded && !it->second.narrow.empty()) {
      fold(it->second);
      return true;
    }
  }
  return false;
}

void DailyQuota::evictLeastUsed() {
  // Each entry by the share of its limit used; a /48 without a limit of its own counts as unused.
  struct Candidate {
    double share = 0;
    std::unordered_map<std::string, Count>::iterator source;
    std::unordered_map<std::string, Wide>::iterator wide;
    bool isWide = false;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(counts_.size() + wide_.size());
  for (auto it = counts_.begin(); it != counts_.end(); ++it) {
    candidates.push_back(
        {static_cast<double>(it->second.used) / limits_.perDay, it, wide_.end(), false});
  }
  for (auto it = wide_.begin(); it != wide_.end(); ++it) {
    if (!it->second.narrow.empty()) {
      continue;  // its /64s fold before anything is evicted, so none is left here
    }
    const double share = limits_.perDayWide == 0
                             ? 0.0
                             : static_cast<double>(it->second.count.used) / limits_.perDayWide;
    candidates.push_back({share, counts_.end(), it, true});
  }
  if (candidates.empty()) {
    return;
  }
  const std::size_t evicted = std::max<std::size_t>(1, candidates.size() / 8);
  const auto byShare = [](const Candidate& a, const Candidate& b) { return a.share < b.share; };
  std::nth_element(candidates.begin(),
                   candidates.begin() + static_cast<std::ptrdiff_t>(evicted - 1), candidates.end(),
                   byShare);
  for (std::size_t i = 0; i < evicted; ++i) {
    const Candidate& candidate = candidates[i];
    if (candidate.isWide) {
      evictedWide_ = std::max(evictedWide_, candidate.wide->second.count.used);
      wide_.erase(candidate.wide);
    } else {
      evictedNarrow_ = std::max(evictedNarrow_, candidate.source->second.used);
      counts_.erase(candidate.source);
    }
  }
}

void DailyQuota::makeRoom() {
  if (counts_.size() + wide_.size() >= limits_.maxKeys && !foldOne()) {
    evictLeastUsed();
  }
}

DailyQuota::Verdict DailyQuota::take(const std::string& address, Clock::time_point now) {
  if (limits_.perDay == 0) {
    return Verdict::kAllowed;
  }
  const std::optional<IpAddress> parsed = parseIpAddress(address);
  if (parsed && cidrContains(exempt_, *parsed)) {
    return Verdict::kAllowed;
  }
  const std::int64_t day = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  const std::string key = limitKey(address);
  const bool ipv6 = parsed && key.ends_with("/64");
  std::lock_guard lock(mutex_);
  if (day != day_) {
    counts_.clear();  // a new day: every source starts again
    wide_.clear();
    foldable_.clear();
    evictedNarrow_ = 0;
    evictedWide_ = 0;
    day_ = day;
  }
  const auto full = [this] { return counts_.size() + wide_.size() >= limits_.maxKeys; };

  if (!ipv6) {
    auto it = counts_.find(key);
    if (it == counts_.end()) {
      makeRoom();
      it = counts_.emplace(key, Count{}).first;
      it->second.used = evictedNarrow_;
    }
    return takeFrom(it->second, limits_.perDay);
  }

  const std::string wideKey = wideKeyOf(*parsed);
  auto wideIt = wide_.find(wideKey);
  if (wideIt == wide_.end()) {
    makeRoom();
    wideIt = wide_.emplace(wideKey, Wide{}).first;
    wideIt->second.count.used = evictedWide_;
  }
  Wide& wide = wideIt->second;
  Count* narrow = nullptr;
  if (!wide.folded) {
    auto it = counts_.find(key);
    if (it == counts_.end()) {
      if (full()) {
        // Its own /48 folds first, so that the site that fills the table pays for it; another
        // /48 folds only when this one has no /64 of its own yet.
        if (!wide.narrow.empty() || !foldOne()) {
          fold(wide);
        }
      }
      if (!wide.folded) {
        it = counts_.emplace(key, Count{}).first;
        if (wide.narrow.empty()) {
          foldable_.push_back(wideKey);
        }
        wide.narrow.push_back(key);
      }
    }
    if (!wide.folded) {
      narrow = &it->second;
    }
  }

  // Counted only when both counts allow it; the refusal is said once for whichever is over.
  const bool wideOver = limits_.perDayWide != 0 && wide.count.used >= limits_.perDayWide;
  if (narrow != nullptr && !wideOver) {
    const Verdict verdict = takeFrom(*narrow, limits_.perDay);
    if (verdict == Verdict::kAllowed) {
      ++wide.count.used;
    }
    return verdict;
  }
  return takeFrom(wide.count, limits_.perDayWide);
}

}  // namespace netcheck
