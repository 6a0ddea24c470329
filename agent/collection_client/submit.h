#pragma once

#include "agent/collection_client/http_client.h"
#include "agent/collection_client/server_options.h"
#include "agent/console/console.h"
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
