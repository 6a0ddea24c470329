#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/network_interfaces.h"
#include "common/record/interface_entries.h"

namespace netcheck {

// The three results of the interface survey. Each entry of Details is one interface that is up and
// not loopback: its system name, its IPv4 address texts in the system's order (never empty), and
// its DNS servers (on POSIX systems the nameservers of /etc/resolv.conf as written, the same list
// in every entry).
struct InterfacesSurvey {
  std::vector<InterfaceDetails> Details;
  std::string InterfacesInfo;  // Details as formatInterfacesInfo writes them
  std::string OutboundIF;      // formatOutboundInterface, or empty without an outbound address
};

// Surveys /etc/resolv.conf and the interfaces that are up and not loopback. Never fails outward.
InterfacesSurvey getInterfacesInfo();

// The survey computed from its inputs: the outbound address (empty when unknown), the nameserver
// list, and the system's interfaces in the system's order (nothing when the list is unavailable).
InterfacesSurvey surveyInterfaces(std::string_view outboundAddress,
                                  const std::vector<std::string>& nameservers,
                                  const std::optional<std::vector<SystemInterface>>& interfaces);

// The same survey where each adapter carries its own DNS servers (Windows): an entry's DNS is its
// adapter's list as dnsServerTexts gives it.
InterfacesSurvey surveyAdapters(std::string_view outboundAddress,
                                const std::optional<std::vector<SystemAdapter>>& adapters);

// The texts of an adapter's DNS servers, in order: IPv4 in dotted decimal, IPv6 in RFC 5952 form
// (an IPv4-mapped one as its IPv4 address). A zoned address is left out, as a scoped nameserver
// is in resolv.conf, and so are fec0:0:0:ffff::1, ::2 and ::3, the placeholders Windows lists
// for an adapter without DNS servers of its own.
std::vector<std::string> dnsServerTexts(const std::vector<DnsServerAddress>& servers);

}  // namespace netcheck
