#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "collector/store/store.h"

namespace netcheck {

// The reported names as a store last read them, held so that its next read need fetch only the
// names whose latest report is newer than every one held: those are the names that new reports
// changed. Each name is held once, the one whose latest report is newest first; memory grows with
// the names, never with the reports. The list is given out shared: a change while a caller still
// reads it is made to a copy (once), so that no caller sees it change. Not thread-safe (the
// store's mutex guards it).
class ReportedNamesCache {
 public:
  // Holds `names` (in any order, each name once) in place of everything held. When they are what
  // is held already, the list held stays the one given out, so that callers who keep what they
  // computed from a list (the coverage pages) see no change.
  void assign(std::vector<ReportedName> names);
  // Takes in `newer` (in any order, each name once): each replaces what is held under its name.
  void merge(std::vector<ReportedName> newer);
  void clear();

  // The highest latest report id held; 0 when none is.
  std::int64_t latestId() const {
    return names_ == nullptr || names_->empty() ? 0 : names_->front().latestId;
  }
  // The reports of the names held, added up: the count of all reports, as long as every change to
  // a name since it was read came with a newer report that was read in too.
  std::int64_t reports() const { return reports_; }
  // Every name held, the one whose latest report is newest first; never null.
  ReportedNames names() const;

 private:
  // The list held, made unshared first when a caller still holds it.
  std::vector<ReportedName>& own();

  std::shared_ptr<std::vector<ReportedName>> names_;
  std::int64_t reports_ = 0;
};

}  // namespace netcheck
