#pragma once

#include <string>
#include <string_view>

#include "collector/store/store.h"
#include "common/text/csv.h"

namespace netcheck {

// The CSV's first line (RFC 4180, CRLF line ends): id, the text columns, then the flag columns.
std::string csvHeader();
// One report as a CSV line, every text quoted and guarded as appendCsvField says (the CSV starts
// with kUtf8Bom), so that a school name cannot run anything on the administrator's computer.
void appendCsvRow(std::string& out, const StoredReport& report);

// One report as a JSON object with the same members as the CSV columns, flags as booleans. The
// record's members are written by the agent's own writer (encodeClientData), so that for a report
// the agent made they are the bytes of its upload body.
void appendJsonReport(std::string& out, const StoredReport& report);

}  // namespace netcheck
