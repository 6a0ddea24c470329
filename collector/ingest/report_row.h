#pragma once

#include <string>

#include "collector/ingest/analysis.h"
#include "collector/ingest/submission.h"

namespace netcheck {

// One accepted report as it is kept: the eight fields, the body as it came, where and when it came
// from, and what was derived from it at ingest.
struct ReportRow {
  ClientData clientData;
  std::string rawBody;
  std::string receivedAt;  // UTC, "YYYY-MM-DDTHH:MM:SS.ffffffZ"
  std::string sourceIp;
  std::string userAgent;
  Analysis analysis;
};

// The current time as a ReportRow::receivedAt text.
std::string utcTimestampNow();

}  // namespace netcheck
