// The IPv4 routing table of Windows (GetIpForwardTable2), with each route's interface metric and
// the first IPv4 address of its interface, as route print shows them.
#include <cstring>
#include <map>
#include <memory>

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
struct AddressTableDeleter {
  void operator()(MIB_UNICASTIPADDRESS_TABLE* table) const { FreeMibTable(table); }
};

IPv4Bytes bytesOf(const IN_ADDR& address) {
  IPv4Bytes bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

// The first IPv4 address of each interface, by interface index.
std::map<NET_IFINDEX, IPv4Bytes> interfaceAddresses() {
  std::map<NET_IFINDEX, IPv4Bytes> addresses;
  MIB_UNICASTIPADDRESS_TABLE* raw = nullptr;
  if (GetUnicastIpAddressTable(AF_INET, &raw) != NO_ERROR) {
    return addresses;
  }
  const std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, AddressTableDeleter> table(raw);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    addresses.emplace(row.InterfaceIndex, bytesOf(row.Address.Ipv4.sin_addr));
  }
  return addresses;
}

}  // namespace

std::optional<std::vector<RouteRow>> listIPv4Routes() {
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  if (GetIpForwardTable2(AF_INET, &raw) != NO_ERROR) {
    return std::nullopt;
  }
  const std::unique_ptr<MIB_IPFORWARD_TABLE2, TableDeleter> table(raw);
  const std::map<NET_IFINDEX, IPv4Bytes> addresses = interfaceAddresses();
  std::map<NET_IFINDEX, std::uint32_t> interfaceMetrics;
  std::vector<RouteRow> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& route = table->Table[i];
    const auto address = addresses.find(route.InterfaceIndex);
    if (address == addresses.end()) {
      continue;  // an interface without IPv4 address: route print leaves its routes out too
    }
    auto metric = interfaceMetrics.find(route.InterfaceIndex);
    if (metric == interfaceMetrics.end()) {
      MIB_IPINTERFACE_ROW row{};
      row.Family = AF_INET;
      row.InterfaceIndex = route.InterfaceIndex;
      metric =
          interfaceMetrics
              .emplace(route.InterfaceIndex, GetIpInterfaceEntry(&row) == NO_ERROR ? row.Metric : 0)
              .first;
    }
    RouteRow out;
    out.destination = bytesOf(route.DestinationPrefix.Prefix.Ipv4.sin_addr);
    out.prefixLength = route.DestinationPrefix.PrefixLength;
    out.nextHop = bytesOf(route.NextHop.Ipv4.sin_addr);
    out.interfaceAddress = address->second;
    out.routeMetric = route.Metric;
    out.interfaceMetric = metric->second;
    rows.push_back(out);
  }
  return rows;
}

}  // namespace netcheck
