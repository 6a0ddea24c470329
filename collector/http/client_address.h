#pragma once

#include <optional>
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

// One X-Forwarded-For entry: an address, or an address with the client's port as some proxies
// write it ("192.0.2.1:51234", "[2001:db8::1]:51234", "[2001:db8::1]"). Nothing for anything else.
std::optional<IpAddress> parseForwardedEntry(std::string_view entry);

// What per-address limits count an address as: an IPv6 address by its /64, which one subscriber
// usually has whole and may take any address of; an IPv4 address by itself.
IpAddress limitKey(const IpAddress& address);
// The same for an address text: "2001:db8:1:2::/64" or the IPv4 address; text that is no address
// is its own key.
std::string limitKey(std::string_view address);
// The IPv6 network of `bits` (0 to 128) that holds an address text, as "2001:db8:1::/48"; nothing
// for an IPv4 address and for text that is no address.
std::optional<std::string> ipv6PrefixKey(std::string_view address, int bits);

}  // namespace netcheck
