#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/netaddr/netaddr.h"

namespace netcheck {

// An IP address of either family held as 16 bytes; IPv4 addresses in their IPv4-mapped form, so
// that 10.0.0.1 and ::ffff:10.0.0.1 are the same address.
struct IpAddress {
  IPv6Bytes bytes{};
  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal or an IPv6 text (no zone). Nothing for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The address text: IPv4 (also for a mapped address) in dotted decimal, IPv6 in RFC 5952 form.
std::string formatIpAddress(const IpAddress& address);

// An address range. Written "a.b.c.d/n" (n 0..32) or "x::y/n" (n 0..128), blanks around allowed;
// a bare address is a host range.
struct Cidr {
  IpAddress base;
  int prefix = 128;  // counted over the 16-byte form: an IPv4 /n is 96 + n
  bool contains(const IpAddress& address) const;
  bool operator==(const Cidr&) const = default;
};
std::optional<Cidr> parseCidr(std::string_view text);

// True when any of the ranges holds the address.
bool cidrContains(std::span<const Cidr> ranges, const IpAddress& address);

// Private, shared (100.64.0.0/10), loopback and link-local ranges of both families, IPv6 ULA.
bool isPrivateAddress(const IpAddress& address);

}  // namespace netcheck
