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

// Submissions per source and UTC day: an IPv4 client by its address, an IPv6 client by its /64 and
// also by its /48, since one site's /48 holds 65,536 /64s. Many schools of a county often share one
// exit address, so the limits are generous; addresses in `exempt` are never counted. A limit of 0
// lets everything through. Safe to call from several threads.
class DailyQuota {
 public:
  using Clock = std::chrono::system_clock;

  enum class Verdict {
    kAllowed,
    kRefused,       // over the limit, already said today
    kFirstRefusal,  // over the limit, the first time today for this address: worth one log line
  };

  // Entries (sources and /48s) held at once at most, about 150 bytes each. When the table is full,
  // the /64s of a /48 fold into the /48's count, which has counted all of them from the start, so
  // no count is lost. When nothing is left to fold (a quarter of a million /48s and IPv4 addresses
  // in one day), the eighth of the entries that have used the least of their limits leave the
  // table, and every entry made after that starts from the highest count that left: a source that
  // comes back, or a new one, never starts below what an evicted one had used. A count can come out
  // too high that way, never too low.
  static constexpr std::size_t kMaxKeys = 250000;

  struct Limits {
    unsigned perDay = 0;      // per IPv4 address and per IPv6 /64; 0: no limit at all
    unsigned perDayWide = 0;  // per IPv6 /48; 0: none
    std::size_t maxKeys = kMaxKeys;
  };
  // The /48 limit a /64 limit implies unless one is given: room for ten busy /64s of a site.
  static unsigned defaultWideLimit(unsigned perDay);

  DailyQuota(Limits limits, std::vector<Cidr> exempt);
  DailyQuota(unsigned perDay, std::vector<Cidr> exempt)
      : DailyQuota(Limits{perDay, defaultWideLimit(perDay)}, std::move(exempt)) {}

  // Counts one submission from `address` (an address text) and says whether it may go on.
  Verdict take(const std::string& address, Clock::time_point now = Clock::now());

  // Entries held now (sources and /48s), for tests of the bound.
  std::size_t entries();

 private:
  struct Count {
    unsigned used = 0;
    bool said = false;
  };
  // A /48: its own count, and the /64s of it that still have a count of their own.
  struct Wide {
    Count count;
    bool folded = false;  // its /64s are counted here only
    std::vector<std::string> narrow;
  };

  Verdict takeFrom(Count& count, unsigned limit);
  // Makes room for one more entry by folding a /48 that has /64 entries; false when none has.
  bool foldOne();
  void fold(Wide& wide);
  // Makes room when the table is full: folds a /48, or else evicts the least used entries.
  void makeRoom();
  void evictLeastUsed();

  Limits limits_;
  std::vector<Cidr> exempt_;
  std::mutex mutex_;
  std::int64_t day_ = -1;  // the UTC day the counts are for, in days since 1970-01-01
  std::unordered_map<std::string, Count> counts_;  // IPv4 addresses, IPv6 /64s, other texts
  std::unordered_map<std::string, Wide> wide_;
  std::vector<std::string> foldable_;  // /48s that had /64 entries when last seen
  // The highest counts evicted today, which every new entry starts from: an IPv4 address or other
  // source, and a /48.
  unsigned evictedNarrow_ = 0;
  unsigned evictedWide_ = 0;
};

}  // namespace netcheck
