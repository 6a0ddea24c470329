#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collector/roster/campaign.h"

namespace netcheck {

// What a district viewer's pages may show: the roster schools of its districts and the reports
// whose school name is matched to one of them. Every store query of such a page carries `names`
// (as ReportFilter::withinSchools, or the summaries' list of names); the coverage pages count from
// `base`. Reports that match no roster school belong to no district, so no viewer sees them.
struct DistrictScope {
  // The coverage base of the districts' schools only, in the whole base's order.
  std::shared_ptr<const CoverageBase> base;
  std::vector<std::string> names;  // every reported name matched to one of the schools, sorted
  std::vector<std::int64_t> ids;   // the schools' roster ids, sorted

  bool hasSchool(std::int64_t id) const;
  bool hasName(const std::string& name) const;
};

// The share of `whole` (the coverage base of the whole roster) that belongs to `districts` (names
// as the roster writes them, matched exactly).
DistrictScope districtScope(const CoverageBase& whole, std::span<const std::string> districts);

}  // namespace netcheck
