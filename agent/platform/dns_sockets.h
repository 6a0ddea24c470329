#pragma once

#include <functional>
#include <optional>
#include <string>

#include <ares.h>

namespace netcheck {

// The one DNS server every exchange of a lookup goes to: its family, address and ports as c-ares
// is told about it, and for an IPv6 address with a zone the zone's interface index.
struct DnsServer {
  ares_addr_port_node node{};
  unsigned scopeId = 0;
};

// The interface index an IPv6 zone stands for: an interface's name, or else a decimal index
// other than 0. Nothing when it names no interface.
std::optional<unsigned> zoneIndex(const std::string& zone);

// c-ares's socket functions for a channel bound to one server, given to ares_set_socket_functions
// with a const DnsServer* (which outlives the channel) as their data: only UDP sockets are made,
// non-blocking and not inherited by child processes, and every connect goes to that server
// whatever address c-ares names, so that no exchange leaves on TCP or to another server.
const ares_socket_functions& boundSocketFunctions();

// Runs the channel until done() holds: waits on its sockets and its next timeout and lets it
// process them. When waiting fails, or nothing is left to wait for, its queries are cancelled
// (their callbacks run) and it returns.
void runChannel(ares_channel channel, const std::function<bool()>& done);

}  // namespace netcheck
