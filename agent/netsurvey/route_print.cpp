#include "agent/netsurvey/route_print.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  std::stable_sort(rows.begin(), rows.end(), [](const RouteRow& a, const RouteRow& b) {
    if (a.destination != b.destination) {
      return a.destination < b.destination;
    }
    return netmask(a.prefixLength) < netmask(b.prefixLength);
  });
  std::string out = "IPv4 Route Table\n";
  out += kRule;
  out += "Active Routes:\n";
  out += kHeading;
  for (const RouteRow& row : rows) {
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
