#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netaddr/netaddr.h"

namespace netcheck {

// An IP address held as 16 bytes; IPv4 addresses in their IPv4-mapped form, so that 10.0.0.1 and
// ::ffff:10.0.0.1 are the same address.
struct IpAddress {
  IPv6Bytes bytes{};
  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal or an IPv6 text (no zone). Nothing for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The address text: IPv4 (also for a mapped address) in dotted decimal, IPv6 in RFC 5952 form.
std::string formatIpAddress(const IpAddress& address);

// "a.b.c.d/n" (n 0..32) or "x::y/n" (n 0..128); a bare address is a host range.
struct Cidr {
  IpAddress base;
  int prefix = 128;  // counted over the 16-byte form
  bool contains(const IpAddress& address) const;
};
std::optional<Cidr> parseCidr(std::string_view text);

// Private, shared (100.64.0.0/10), loopback and link-local ranges of both families, IPv6 ULA.
bool isPrivateAddress(const IpAddress& address);

// The address a request came from. The peer address is believed as it is; X-Forwarded-For is read
// only when the peer is a trusted proxy, from right to left, and the first entry that is not a
// trusted proxy is the client (when every entry is trusted, the left-most one). An entry that is
// no address ends the walk at the last believed address. The result is an address text.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<Cidr>& trustedProxies);

}  // namespace netcheck
