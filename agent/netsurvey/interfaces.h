#pragma once

#include <string>
#include <vector>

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

}  // namespace netcheck
