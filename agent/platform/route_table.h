#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/netaddr/netaddr.h"

namespace netcheck {

// One row of an IPv4 routing table as the system keeps it (on Windows GetIpForwardTable2), in
// plain values: the destination and its prefix length, the next hop (0.0.0.0 when the destination
// is on the link), the IPv4 address of the route's interface, and the route's own metric and its
// interface's metric.
struct RouteRow {
  IPv4Bytes destination{};
  unsigned prefixLength = 0;
  IPv4Bytes nextHop{};
  IPv4Bytes interfaceAddress{};
  std::uint32_t routeMetric = 0;
  std::uint32_t interfaceMetric = 0;
};

// The system's IPv4 routes (Windows: GetIpForwardTable2), each with the first IPv4 address of
// its interface; nothing when the table cannot be read.
std::optional<std::vector<RouteRow>> listIPv4Routes();

}  // namespace netcheck
