#include "collector/store/reported_names_cache.h"

#include <utility>

namespace netcheck {

void ReportedNamesCache::put(ReportedName name) {
  if (const auto held = latestOf_.find(name.school); held != latestOf_.end()) {
    drop(held->second);
  }
  // One report belongs to one name, so two names never share a latest id; should the tables say
  // otherwise, the name read last wins and the sum of the counts no longer matches.
  drop(name.latestId);
  reports_ += name.reports;
  latestOf_[name.school] = name.latestId;
  const auto id = name.latestId;
  byLatest_.emplace(id, std::move(name));
}

void ReportedNamesCache::clear() {
  byLatest_.clear();
  latestOf_.clear();
  reports_ = 0;
}

std::int64_t ReportedNamesCache::latestId() const {
  return byLatest_.empty() ? 0 : byLatest_.begin()->first;
}

void ReportedNamesCache::copyTo(std::vector<ReportedName>& out) const {
  out.clear();
  out.reserve(byLatest_.size());
  for (const auto& [id, name] : byLatest_) {
    out.push_back(name);
  }
}

void ReportedNamesCache::drop(std::int64_t latestId) {
  const auto held = byLatest_.find(latestId);
  if (held == byLatest_.end()) {
    return;
  }
  reports_ -= held->second.reports;
  latestOf_.erase(held->second.school);
  byLatest_.erase(held);
}

}  // namespace netcheck
