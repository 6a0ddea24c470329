#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/netaddr/cidr.h"

namespace netcheck {

// The address a request came from. The peer address is believed as it is; X-Forwarded-For is read
// only when the peer is a trusted proxy, from right to left, and the first entry that is not a
// trusted proxy is the client (when every entry is trusted, the left-most one). An entry that is
// no address ends the walk at the last believed address. The result is an address text.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<Cidr>& trustedProxies);

}  // namespace netcheck
