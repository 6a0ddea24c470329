#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "collector/roster/campaign.h"

namespace netcheck {

// The coverage pages' costly part, kept from one page load to the next: matching every reported
// name to the roster and adding up each school's reports. With tens of thousands of names that
// takes longer than the rest of the page; it is done again only when the roster, its aliases, the
// matching rules or the list of names change. The store hands out a new list of names whenever
// one it has handed out would change, so the list is told apart by identity; the cache holds the
// last one, which the store then leaves as it is. Safe to call from several threads.
class CoverageCache {
 public:
  // The base of `campaign`'s coverage; its names must have been read (null counts as none).
  std::shared_ptr<const CoverageBase> base(const CampaignData& campaign);

 private:
  bool sameMatching(const CampaignData& campaign) const;

  std::mutex mutex_;
  std::vector<RosterSchool> roster_;
  std::vector<SchoolAlias> aliases_;
  NameRules rules_;
  std::optional<SchoolMatcher> matcher_;
  ReportedNames names_;
  std::shared_ptr<const CoverageBase> base_;
};

}  // namespace netcheck
