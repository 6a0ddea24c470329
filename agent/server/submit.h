#pragma once

#include "agent/console/console.h"
#include "agent/server/http_client.h"
#include "agent/server/server_options.h"
#include "common/record/client_data.h"

namespace netcheck {

// Posts the record to the collection server and prints the progress line and the outcome on
// standard output. Returns in every outcome.
void submitReport(ClientData record);

// submitReport against the given server, printing to out. facts, when given, receives what the
// exchange did (connections, protocol) for tests and benchmarks.
void uploadReport(const ClientData& record, const ServerOptions& options, Output& out,
                  HttpResult* facts = nullptr);

}  // namespace netcheck
