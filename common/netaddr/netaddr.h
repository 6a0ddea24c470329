#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace netcheck {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// Strict dotted decimal: exactly four fields, each 0..255, no leading zeros, nothing around.
std::optional<IPv4Bytes> parseIPv4(std::string_view text);

// The text forms of RFC 4291 section 2.2: groups of 1..4 hex digits in either case, at most one
// "::", optionally ending in a strict dotted-decimal IPv4 part. No zone.
std::optional<IPv6Bytes> parseIPv6(std::string_view text);

// An IPv6 literal with an optional zone suffix ("%" and a non-empty zone name).
struct ScopedIPv6 {
  IPv6Bytes bytes;
  std::string zone;
};
std::optional<ScopedIPv6> parseScopedIPv6(std::string_view text);

// The IPv4 address inside ::ffff:a.b.c.d, or nothing for any other IPv6 address.
std::optional<IPv4Bytes> unmapIPv4(const IPv6Bytes& address);

std::string formatIPv4(const IPv4Bytes& address);

// RFC 5952 shortest form in hexadecimal groups (lower case, the longest run of two or more zero
// groups compressed, the first such run on a tie).
std::string formatIPv6(const IPv6Bytes& address);

// An address text: 4 bytes in dotted decimal, an IPv4-mapped address as its IPv4 address, any
// other 16-byte address in RFC 5952 form. Other lengths give the empty text.
std::string formatAddress(std::span<const std::uint8_t> bytes);

}  // namespace netcheck
