/*
 * Narrows a whole-roster coverage base to the listed districts. It copies the matching schools in
 * their original order and remaps latestFirst onto the copies. It also collects the kept schools'
 * ids and reported names, sorted and, for names, deduplicated, so that hasSchool and hasName can
 * binary-search them.
 */
#include "collector/dashboard/scope.h"

#include <algorithm>
#include <limits>

namespace netcheck {

// Correct only because districtScope sorts ids before returning.
bool DistrictScope::hasSchool(std::int64_t id) const {
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool DistrictScope::hasName(const std::string& name) const {
  return std::binary_search(names.begin(), names.end(), name);
}

DistrictScope districtScope(const CoverageBase& whole, std::span<const std::string> districts) {
  DistrictScope scope;
  auto base = std::make_shared<CoverageBase>();
  constexpr auto kNotKept = std::numeric_limits<std::uint32_t>::max();
  // Where each school of the whole base went in the narrowed one.
  std::vector<std::uint32_t> kept(whole.schools.size(), kNotKept);
  for (std::size_t i = 0; i < whole.schools.size(); ++i) {
    const SchoolCoverage& school = whole.schools[i];
    if (std::find(districts.begin(), districts.end(), school.school.district) == districts.end()) {
      continue;
    }
    // This is the school's index in the narrowed base: if whole indices 0 and 2 are kept, they
    // become 0 and 1, and index 1 stays kNotKept.
    kept[i] = static_cast<std::uint32_t>(base->schools.size());
    base->schools.push_back(school);
    scope.ids.push_back(school.school.id);
    scope.names.insert(scope.names.end(), school.names.begin(), school.names.end());
  }
  // Dropped schools are skipped, so the narrowed latestFirst keeps the whole base's order over the
  // kept schools.
  for (const std::uint32_t index : whole.latestFirst) {
    if (kept[index] != kNotKept) {
      base->latestFirst.push_back(kept[index]);
    }
  }
  std::sort(scope.ids.begin(), scope.ids.end());
  std::sort(scope.names.begin(), scope.names.end());
  // A name reported for more than one kept school is listed once.
  scope.names.erase(std::unique(scope.names.begin(), scope.names.end()), scope.names.end());
  scope.base = std::move(base);
  return scope;
}

}  // namespace netcheck
