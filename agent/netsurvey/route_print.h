#pragma once

#include <string>
#include <vector>

#include "agent/platform/route_table.h"

namespace netcheck {

// The routes as the English `route print -4` shows its IPv4 route table, whatever the system's
// language, for administrators who know that layout:
//
//   IPv4 Route Table
//   ===========================================================================
//   Active Routes:
//   Network Destination        Netmask          Gateway       Interface  Metric
//             0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.23     35
//           127.0.0.0        255.0.0.0         On-link         127.0.0.1    331
//   ===========================================================================
//
// one row per route, sorted by destination and then netmask (rows alike keep their order): the
// netmask of the prefix length, the next hop or "On-link", and the metric route print shows, the
// route's plus its interface's. Columns of 17 characters aligned right, the metric in 7 (or as
// wide as it needs, after one space).
std::string formatRoutePrint(std::vector<RouteRow> rows);

}  // namespace netcheck
