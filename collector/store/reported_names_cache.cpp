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

std::vector<ReportedName>& ReportedNamesCache::own() {
  if (names_ == nullptr) {
    names_ = std::make_shared<std::vector<ReportedName>>();
  } else if (names_.use_count() > 1) {
    names_ = std::make_shared<std::vector<ReportedName>>(*names_);
  }
  return *names_;
}

ReportedNames ReportedNamesCache::names() const {
  if (names_ == nullptr) {
    return std::make_shared<const std::vector<ReportedName>>();
  }
  return names_;
}

void ReportedNamesCache::assign(std::vector<ReportedName> names) {
  std::sort(names.begin(), names.end(), newerFirst);
  reports_ = sumOfReports(names);
  if (names_ != nullptr && *names_ == names) {
    return;
  }
  names_ = std::make_shared<std::vector<ReportedName>>(std::move(names));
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
  auto& names = own();
  names.erase(std::remove_if(names.begin(), names.end(), replaced), names.end());
  std::sort(newer.begin(), newer.end(), newerFirst);
  const auto kept = static_cast<std::ptrdiff_t>(names.size());
  names.insert(names.end(), std::make_move_iterator(newer.begin()),
               std::make_move_iterator(newer.end()));
  std::inplace_merge(names.begin(), names.begin() + kept, names.end(), newerFirst);
  reports_ = sumOfReports(names);
}

void ReportedNamesCache::clear() {
  names_.reset();
  reports_ = 0;
}

}  // namespace netcheck
