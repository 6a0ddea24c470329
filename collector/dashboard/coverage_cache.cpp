/*
 * Keeps one coverage base and recomputes it only when its inputs differ. base() holds the mutex
 * for the whole call, compares the campaign's roster, aliases and bracket rule field by field with
 * its own copies, and compares the names with the ones it kept. A change to the matching inputs
 * rebuilds the matcher from fresh copies; new names alone reuse the matcher. Callers share the
 * returned pointer, which stays valid after a later call replaces base_.
 */
#include "collector/dashboard/coverage_cache.h"

#include <algorithm>

namespace netcheck {

bool CoverageCache::sameMatching(const CampaignData& campaign) const {
  const auto sameSchool = [](const RosterSchool& a, const RosterSchool& b) {
    return a.id == b.id && a.name == b.name && a.district == b.district && a.code == b.code;
  };
  const auto sameAlias = [](const SchoolAlias& a, const SchoolAlias& b) {
    return a.schoolId == b.schoolId && a.nameKey == b.nameKey;
  };
  // An empty matcher_ never counts as the same matching, so the first call always builds one.
  return matcher_ && rules_.ignoreTrailingBracket == campaign.rules.ignoreTrailingBracket &&
         std::equal(roster_.begin(), roster_.end(), campaign.roster.begin(), campaign.roster.end(),
                    sameSchool) &&
         std::equal(aliases_.begin(), aliases_.end(), campaign.aliases.begin(),
                    campaign.aliases.end(), sameAlias);
}

std::shared_ptr<const CoverageBase> CoverageCache::base(const CampaignData& campaign) {
  std::lock_guard lock(mutex_);
  const bool sameMatcher = sameMatching(campaign);
  if (sameMatcher && base_ && names_ == campaign.names) {
    return base_;
  }
  const SchoolMatcher* matcher = nullptr;
  if (!sameMatcher || !matcher_) {
    roster_ = campaign.roster;
    aliases_ = campaign.aliases;
    rules_ = campaign.rules;
    matcher = &matcher_.emplace(roster_, aliases_, rules_);
  } else {
    matcher = &*matcher_;
  }
  names_ = campaign.names;
  base_ =
      std::make_shared<const CoverageBase>(coverageBase(roster_, campaign.reported(), *matcher));
  return base_;
}

}  // namespace netcheck
