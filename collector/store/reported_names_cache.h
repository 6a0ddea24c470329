#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector/store/store.h"

namespace netcheck {

// The reported names as a store last read them, held so that its next read need fetch only the
// names whose latest report is newer than every one held: those are the names that new reports
// changed. Each name is held once, under its latest report's id; memory grows with the names,
// never with the reports. Not thread-safe (the store's mutex guards it).
class ReportedNamesCache {
 public:
  // Holds `name`, in place of what was held under its school name.
  void put(ReportedName name);
  void clear();

  // The highest latest report id held; 0 when none is.
  std::int64_t latestId() const;
  // The reports of the names held, added up: the count of all reports, as long as every change to
  // a name since it was read came with a newer report that was read in too.
  std::int64_t reports() const { return reports_; }
  bool empty() const { return byLatest_.empty(); }
  // Every name held, the one whose latest report is newest first.
  void copyTo(std::vector<ReportedName>& out) const;

 private:
  // Drops the name held under `latestId`, if any.
  void drop(std::int64_t latestId);

  std::map<std::int64_t, ReportedName, std::greater<>> byLatest_;
  std::unordered_map<std::string, std::int64_t> latestOf_;  // school name -> its key above
  std::int64_t reports_ = 0;
};

}  // namespace netcheck
