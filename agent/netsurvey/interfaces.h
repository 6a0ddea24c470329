#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/network_interfaces.h"

namespace netcheck {

// One surveyed interface: its system name, its IPv4 address texts in the system's order (never
// empty), and the nameservers of /etc/resolv.conf as written (the same list in every entry).
struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;
  std::vector<std::string> DNS;
};

// The three results of the interface survey.
struct InterfacesSurvey {
  std::vector<InterfaceDetails> Details;
  std::string InterfacesInfo;  // "name|ip,ip|dns,dns" entries joined by ";"
  std::string OutboundIF;      // "name (address)", or empty without an outbound address
};

// Surveys /etc/resolv.conf and the interfaces that are up and not loopback. Never fails outward.
InterfacesSurvey getInterfacesInfo();

// The survey computed from its inputs: the outbound address (empty when unknown), the nameserver
// list, and the system's interfaces in the system's order (nothing when the list is unavailable).
InterfacesSurvey surveyInterfaces(std::string_view outboundAddress,
                                  const std::vector<std::string>& nameservers,
                                  const std::optional<std::vector<SystemInterface>>& interfaces);

}  // namespace netcheck
