#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/netaddr/netaddr.h"

namespace netcheck {

// One network interface as the system lists it: its IP addresses in the system's order
// (link-layer and other non-IP entries are not kept).
struct SystemInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::variant<IPv4Bytes, IPv6Bytes>> addresses;
};

// A DNS server as an adapter lists it; zoned when the address carries a scope (an IPv6 zone).
struct DnsServerAddress {
  std::variant<IPv4Bytes, IPv6Bytes> address;
  bool zoned = false;
};

// One network adapter of a system where each adapter carries its own DNS servers (Windows): the
// interface, named by the adapter's friendly name in UTF-8, and its DNS servers in order.
struct SystemAdapter {
  SystemInterface networkInterface;
  std::vector<DnsServerAddress> dnsServers;
  // The system's number for the interface, which its routes name, and the interface's IPv4
  // metric, which route print adds to each route's own.
  std::uint32_t index = 0;
  std::uint32_t ipv4Metric = 0;
};

// The system's network interfaces, in the order in which the system lists them, each with its
// flags and its IPv4 and IPv6 addresses in the system's order. Nothing when the system cannot
// list them.
std::optional<std::vector<SystemInterface>> listSystemInterfaces();

// The system's network adapters with their own DNS servers, in the system's order (Windows:
// GetAdaptersAddresses). Nothing when the system cannot list them.
std::optional<std::vector<SystemAdapter>> listSystemAdapters();

}  // namespace netcheck
