#include "agent/netsurvey/route_print.h"

#include <gtest/gtest.h>

#include <limits>

namespace netcheck {
namespace {

// Dereferences parseIPv4's result without a check, so the text must be a dotted address it
// accepts; every call here passes such a literal.
IPv4Bytes ip(std::string_view text) {
  return *parseIPv4(text);
}

RouteRow row(std::string_view destination, unsigned prefix, std::string_view nextHop,
             std::string_view interface, std::uint32_t routeMetric, std::uint32_t interfaceMetric) {
  return RouteRow{ip(destination), prefix,      ip(nextHop),
                  ip(interface),   routeMetric, interfaceMetric};
}

constexpr std::string_view kTop =
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n";
constexpr std::string_view kBottom =
    "===========================================================================\n";

TEST(FormatRoutePrint, RouteTableInRoutePrintsLayout) {
  // In the table's own order; printed by destination, then netmask.
  const std::vector<RouteRow> rows{
      row("127.0.0.0", 8, "0.0.0.0", "127.0.0.1", 75, 256),
      row("0.0.0.0", 0, "192.168.1.1", "192.168.1.23", 0, 35),
      row("192.168.1.0", 24, "0.0.0.0", "192.168.1.23", 256, 25),
      row("255.255.255.255", 32, "0.0.0.0", "127.0.0.1", 256, 75),
      row("10.10.205.87", 32, "0.0.0.0", "10.10.205.87", 256, 25),
      row("10.10.0.0", 26, "0.0.0.0", "10.10.205.87", 256, 25),
      row("10.10.0.0", 16, "0.0.0.0", "10.10.205.87", 256, 25),
      row("0.0.0.0", 0, "10.8.0.1", "10.8.0.2", 5, 5),  // a second default route stays second
      row("224.0.0.0", 4, "0.0.0.0", "127.0.0.1", std::numeric_limits<std::uint32_t>::max(), 1),
  };
  EXPECT_EQ(formatRoutePrint(rows),
            std::string(kTop) +
                "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.23     35\n"
                "          0.0.0.0          0.0.0.0         10.8.0.1         10.8.0.2     10\n"
                "        10.10.0.0      255.255.0.0         On-link      10.10.205.87    281\n"
                "        10.10.0.0  255.255.255.192         On-link      10.10.205.87    281\n"
                "     10.10.205.87  255.255.255.255         On-link      10.10.205.87    281\n"
                "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n"
                "      192.168.1.0    255.255.255.0         On-link      192.168.1.23    281\n"
                "        224.0.0.0        240.0.0.0         On-link         127.0.0.1"
                " 4294967296\n"
                "  255.255.255.255  255.255.255.255         On-link         127.0.0.1    331\n" +
                std::string(kBottom));
}

TEST(FormatRoutePrint, EmptyTableKeepsItsHeadings) {
  EXPECT_EQ(formatRoutePrint({}), std::string(kTop) + std::string(kBottom));
}

}  // namespace
}  // namespace netcheck
