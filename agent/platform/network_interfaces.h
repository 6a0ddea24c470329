#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/netaddr/netaddr.h"

namespace netcheck {

// One network interface as the system lists it: its IP addresses in the system's order
// (link-layer and other non-IP entries are not kept).
struct SystemInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::variant<IPv4Bytes, IPv6Bytes>> addresses;
};

// The system's network interfaces, in the order in which the system lists them, each with its
// flags and its IPv4 and IPv6 addresses in the system's order. Nothing when the system cannot
// list them.
std::optional<std::vector<SystemInterface>> listSystemInterfaces();

}  // namespace netcheck
