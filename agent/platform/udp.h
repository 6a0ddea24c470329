#pragma once

#include <cstdint>
#include <optional>

#include "common/netaddr/netaddr.h"

namespace netcheck {

// The local IPv4 address the system gives a UDP socket connected to peer:port. Connecting a UDP
// socket only fixes its peer: the system picks the route and the local address it would use, and
// no datagram leaves the machine. Nothing on any failure (no IPv4, no route). The socket is
// closed before this returns.
std::optional<IPv4Bytes> localAddressTowards(const IPv4Bytes& peer, std::uint16_t port);

}  // namespace netcheck
