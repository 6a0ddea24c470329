#pragma once

#include <string>
#include <string_view>

#include "collector/store/store.h"

namespace netcheck {

// UTF-8's byte-order mark, which tells spreadsheet programs how to read the CSV.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The CSV's first line (RFC 4180, CRLF line ends): id, the text columns, then the flag columns.
std::string csvHeader();
// One report as a CSV line. A text that a spreadsheet would run as a formula (one that starts
// with = + - @, a tab or a carriage return) gets a leading apostrophe, so a school name cannot
// run anything on the administrator's computer.
void appendCsvRow(std::string& out, const StoredReport& report);

// One report as a JSON object with the same members as the CSV columns, flags as booleans. The
// record's members are written by the agent's own writer (encodeClientData), so that for a report
// the agent made they are the bytes of its upload body.
void appendJsonReport(std::string& out, const StoredReport& report);

}  // namespace netcheck
