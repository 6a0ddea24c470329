#pragma once

#include <optional>
#include <vector>

#include "agent/netsurvey/interfaces.h"

struct ifaddrs;

namespace netcheck {

// The system's network interfaces, in the order in which the system lists them, each with the
// flags of its first listed entry and its IPv4 and IPv6 addresses in list order. Nothing when the
// system cannot list them.
std::optional<std::vector<SystemInterface>> listSystemInterfaces();

// The same, computed from a list as getifaddrs returns it (null: the empty list).
std::vector<SystemInterface> interfacesFromList(const ifaddrs* list);

}  // namespace netcheck
