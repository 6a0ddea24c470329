#pragma once

#include "console/console.h"
#include "record/client_data.h"
#include "server/http_client.h"
#include "server/server_options.h"

namespace netcheck {

// Posts the record to the collection server and prints the progress line and the outcome on
// standard output. Returns in every outcome.
void submitReport(ClientData record);

// submitReport against the given server, printing to out. facts, when given, receives what the
// exchange did (connections, protocol) for tests and benchmarks.
void uploadReport(const ClientData& record, const ServerOptions& options, Output& out,
                  HttpResult* facts = nullptr);

}  // namespace netcheck
