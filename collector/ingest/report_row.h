#pragma once

#include <chrono>
#include <string>

#include "collector/ingest/analysis.h"
#include "collector/ingest/submission.h"

namespace netcheck {

// One accepted report as it is kept: the eight fields, where and when it came from, and what was
// derived from it at ingest. The body itself is not kept: for a body the agent made, the agent's
// own writer (encodeClientData) gives it back from the fields.
struct ReportRow {
  ClientData clientData;
  std::string receivedAt;  // UTC, "YYYY-MM-DDTHH:MM:SS.ffffffZ"
  std::string sourceIp;
  std::string userAgent;
  Analysis analysis;
};

// A time as a ReportRow::receivedAt text.
std::string utcTimestamp(std::chrono::system_clock::time_point when);
// The current time as a ReportRow::receivedAt text.
std::string utcTimestampNow();

}  // namespace netcheck
