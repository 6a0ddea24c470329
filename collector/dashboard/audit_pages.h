#pragma once

#include <cstddef>
#include <string>

#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"

namespace netcheck {

struct AuditView {
  AuditFilter filter;
  AuditPage page;
  std::size_t pageNumber = 1;
  std::size_t pageSize = 50;
};

// The audit trail, newest first, with its filters by person and kind, a pager and the CSV export's
// link. It has no form that changes anything.
std::string renderAuditPage(const AuditView& view, const std::string& csrf, const TimeZone& zone);

// The audit trail's CSV export: the header line, and one line per entry (times in UTC, as stored).
std::string auditCsvHeader();
void appendAuditCsvRow(std::string& out, const AuditEntry& entry);

// The query string of a filter (without "?"), for links that keep it.
std::string auditFilterQuery(const AuditFilter& filter);

}  // namespace netcheck
