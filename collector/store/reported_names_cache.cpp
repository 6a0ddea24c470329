#include "collector/store/reported_names_cache.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace netcheck {
namespace {

bool newerFirst(const ReportedName& a, const ReportedName& b) {
  return a.latestId > b.latestId;
}
bool bySchool(const ReportedName& a, const ReportedName& b) {
  return a.school < b.school;
}

std::int64_t sumOfReports(const std::vector<ReportedName>& names) {
  std::int64_t sum = 0;
  for (const auto& name : names) {
    sum += name.reports;
  }
  return sum;
}

}  // namespace

void ReportedNamesCache::assign(std::vector<ReportedName> names) {
  names_ = std::move(names);
  std::sort(names_.begin(), names_.end(), newerFirst);
  reports_ = sumOfReports(names_);
}

// One pass drops the names held that `newer` replaces (found by a binary search among the few
// newer ones), then the newer ones are merged in by their latest report: they are usually all
// newer than every name held, but the order does not depend on it.
void ReportedNamesCache::merge(std::vector<ReportedName> newer) {
  if (newer.empty()) {
    return;
  }
  std::sort(newer.begin(), newer.end(), bySchool);
  const auto replaced = [&](const ReportedName& held) {
    return std::binary_search(newer.begin(), newer.end(), held, bySchool);
  };
  names_.erase(std::remove_if(names_.begin(), names_.end(), replaced), names_.end());
  std::sort(newer.begin(), newer.end(), newerFirst);
  const auto kept = static_cast<std::ptrdiff_t>(names_.size());
  names_.insert(names_.end(), std::make_move_iterator(newer.begin()),
                std::make_move_iterator(newer.end()));
  std::inplace_merge(names_.begin(), names_.begin() + kept, names_.end(), newerFirst);
  reports_ = sumOfReports(names_);
}

void ReportedNamesCache::clear() {
  names_.clear();
  reports_ = 0;
}

}  // namespace netcheck
