#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/netaddr/cidr.h"

namespace netcheck {

// Submissions per source address and UTC day, counted by limitKey (an IPv6 client by its /64).
// Many schools of a county often share one exit address, so the limit is generous; addresses in
// `exempt` are never counted. A limit of 0 lets everything through. Safe to call from several
// threads.
class DailyQuota {
 public:
  using Clock = std::chrono::system_clock;

  enum class Verdict {
    kAllowed,
    kRefused,       // over the limit, already said today
    kFirstRefusal,  // over the limit, the first time today for this address: worth one log line
  };

  // Keys counted at once at most; past this, new addresses of the day go uncounted rather than
  // refused, so that memory stays bounded (about 100 bytes a key) while the per-minute rate limit
  // still holds for each of them.
  static constexpr std::size_t kMaxKeys = 250000;

  DailyQuota(unsigned perDay, std::vector<Cidr> exempt)
      : perDay_(perDay), exempt_(std::move(exempt)) {}

  // Counts one submission from `address` (an address text) and says whether it may go on.
  Verdict take(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Count {
    unsigned used = 0;
    bool said = false;
  };

  unsigned perDay_;
  std::vector<Cidr> exempt_;
  std::mutex mutex_;
  std::int64_t day_ = -1;  // the UTC day the counts are for, in days since 1970-01-01
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace netcheck
