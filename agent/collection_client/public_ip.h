#pragma once

#include <string>

#include "agent/collection_client/http_client.h"
#include "agent/collection_client/server_options.h"

namespace netcheck {

// The public (NAT exit) address that the collection server sees, as its "/api/ip" reply states it,
// or the empty text when none was obtained. Prints nothing; returns within 5 seconds.
std::string getPublicIP();

// getPublicIP against the given server. Only status 200 counts, and then the body's first JSON
// value is read as an address reply; reading stops at its end. facts, when given, receives what
// the exchange did (connections, protocol) for tests and benchmarks.
std::string lookupPublicIP(const ServerOptions& options, HttpResult* facts = nullptr);

}  // namespace netcheck
