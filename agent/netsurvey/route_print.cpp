#include "agent/netsurvey/route_print.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string_view>

namespace netcheck {
namespace {

constexpr std::string_view kRule =
    "===========================================================================\n";
constexpr std::string_view kHeading =
    "Network Destination        Netmask          Gateway       Interface  Metric\n";
// route print writes its on-link gateway one place to the left of the column's edge.
constexpr std::string_view kOnLink = "On-link ";
constexpr std::size_t kColumn = 17;
constexpr std::size_t kMetricColumn = 7;

IPv4Bytes netmask(unsigned prefixLength) {
  const unsigned bits = std::min(prefixLength, 32U);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return IPv4Bytes{static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                   static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
}

void appendRight(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) {
    out.append(width - text.size(), ' ');
  }
  out += text;
}

}  // namespace

std::string formatRoutePrint(std::vector<RouteRow> rows) {
  // By destination, then netmask; rows that tie keep the system's order. Sorted by position as the
  // last key rather than with std::stable_sort, whose buffer comes from operator new(nothrow),
  // which the trimmed C++ runtime of the cross-built agents leaves out.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
    const RouteRow& x = rows[a];
    const RouteRow& y = rows[b];
    if (x.destination != y.destination) {
      return x.destination < y.destination;
    }
    const IPv4Bytes xMask = netmask(x.prefixLength);
    const IPv4Bytes yMask = netmask(y.prefixLength);
    if (xMask != yMask) {
      return xMask < yMask;
    }
    return a < b;
  });
  std::string out = "IPv4 Route Table\n";
  out += kRule;
  out += "Active Routes:\n";
  out += kHeading;
  for (const std::size_t index : order) {
    const RouteRow& row = rows[index];
    appendRight(out, formatIPv4(row.destination), kColumn);
    appendRight(out, formatIPv4(netmask(row.prefixLength)), kColumn);
    appendRight(out, row.nextHop == IPv4Bytes{} ? std::string(kOnLink) : formatIPv4(row.nextHop),
                kColumn);
    appendRight(out, formatIPv4(row.interfaceAddress), kColumn);
    const std::uint64_t metric = std::uint64_t{row.routeMetric} + row.interfaceMetric;
    // A metric too wide for its column still stands apart from the address before it.
    const std::string metricText = std::to_string(metric);
    appendRight(out, metricText, std::max(kMetricColumn, metricText.size() + 1));
    out += '\n';
  }
  out += kRule;
  return out;
}

}  // namespace netcheck
