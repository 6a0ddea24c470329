#pragma once

#include <vector>

#include "agent/platform/network_interfaces.h"

struct ifaddrs;

namespace netcheck {

// listSystemInterfaces computed from a list as getifaddrs returns it (null: the empty list): each
// interface with the flags of its first listed entry.
std::vector<SystemInterface> interfacesFromList(const ifaddrs* list);

}  // namespace netcheck
