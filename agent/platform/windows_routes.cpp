// The IPv4 routing table of Windows (GetIpForwardTable2), with each route's interface metric and
// the first IPv4 address of its interface (from GetAdaptersAddresses), as route print shows them.
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include "agent/platform/network_interfaces.h"
#include "agent/platform/route_table.h"
#include "agent/platform/windows_system.h"
// clang-format off
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

namespace netcheck {
namespace {

struct TableDeleter {
  void operator()(MIB_IPFORWARD_TABLE2* table) const { FreeMibTable(table); }
};

IPv4Bytes bytesOf(const IN_ADDR& address) {
  IPv4Bytes bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

// What route print shows of a route's interface: its first IPv4 address and its metric.
struct RouteInterface {
  IPv4Bytes address{};
  std::uint32_t metric = 0;
};

// The interfaces with an IPv4 address, by interface index, from the adapter list (whose metric
// Wine provides too, where it lacks GetIpInterfaceEntry).
std::map<NET_IFINDEX, RouteInterface> routeInterfaces() {
  std::map<NET_IFINDEX, RouteInterface> interfaces;
  const auto adapters = listSystemAdapters();
  if (!adapters) {
    return interfaces;
  }
  for (const SystemAdapter& adapter : *adapters) {
    for (const auto& address : adapter.networkInterface.addresses) {
      if (const auto* v4 = std::get_if<IPv4Bytes>(&address)) {
        interfaces.emplace(adapter.index, RouteInterface{*v4, adapter.ipv4Metric});
        break;
      }
    }
  }
  return interfaces;
}

}  // namespace

std::optional<std::vector<RouteRow>> listIPv4Routes() {
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  if (GetIpForwardTable2(AF_INET, &raw) != NO_ERROR) {
    return std::nullopt;
  }
  const std::unique_ptr<MIB_IPFORWARD_TABLE2, TableDeleter> table(raw);
  const std::map<NET_IFINDEX, RouteInterface> interfaces = routeInterfaces();
  std::vector<RouteRow> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& route = table->Table[i];
    const auto found = interfaces.find(route.InterfaceIndex);
    if (found == interfaces.end()) {
      continue;  // an interface without IPv4 address: route print leaves its routes out too
    }
    RouteRow out;
    out.destination = bytesOf(route.DestinationPrefix.Prefix.Ipv4.sin_addr);
    out.prefixLength = route.DestinationPrefix.PrefixLength;
    out.nextHop = bytesOf(route.NextHop.Ipv4.sin_addr);
    out.interfaceAddress = found->second.address;
    out.routeMetric = route.Metric;
    out.interfaceMetric = found->second.metric;
    rows.push_back(out);
  }
  return rows;
}

}  // namespace netcheck
