/*
 * Parses address and range texts into one 16-byte form and tests membership by leading bits.
 * Dotted decimal becomes the IPv4-mapped form, and any other IPv6 text is kept as is. parseCidr
 * reuses parseIpAddress and adds 96 to an IPv4 prefix, so Cidr::contains never needs to know the
 * family. cidrContains and isPrivateAddress ask each range in turn through that one comparison.
 */
#include "common/netaddr/cidr.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

// The twelve bytes that lead every IPv4-mapped address; the four IPv4 bytes follow them.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IpAddress fromIPv4(const IPv4Bytes& v4) {
  IpAddress out;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.bytes.begin());
  std::copy(v4.begin(), v4.end(), out.bytes.begin() + 12);
  return out;
}

const std::vector<Cidr>& privateRanges() {
  // Built on the first call and then kept; the dereference below relies on every text here being
  // one that parseCidr accepts.
  static const std::vector<Cidr> ranges = [] {
    std::vector<Cidr> out;
    for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                             "127.0.0.0/8", "169.254.0.0/16", "fc00::/7", "fe80::/10", "::1/128"}) {
      out.push_back(*parseCidr(text));
    }
    return out;
  }();
  return ranges;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (auto v4 = parseIPv4(text)) {
    return fromIPv4(*v4);
  }
  if (auto v6 = parseIPv6(text)) {
    return IpAddress{*v6};
  }
  return std::nullopt;
}

std::string formatIpAddress(const IpAddress& address) {
  return formatAddress(address.bytes);
}

bool Cidr::contains(const IpAddress& address) const {
  int bits = prefix;
  // Whole bytes are compared first, then the top take bits of the last byte. A prefix of 0
  // compares nothing and so holds every address. For example, an IPv4 /12 is 108 bits: twelve full
  // bytes of the mapped prefix, byte 12 whole, and the top four bits of byte 13.
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int take = std::min(bits, 8);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) {
      return false;
    }
  }
  return true;
}

std::optional<Cidr> parseCidr(std::string_view text) {
  text = trimAsciiSpace(text);
  const auto slash = text.find('/');
  const std::string_view addressText = text.substr(0, slash);
  const bool v4 = parseIPv4(addressText).has_value();
  auto address = parseIpAddress(addressText);
  if (!address) {
    return std::nullopt;
  }
  const int maxPrefix = v4 ? 32 : 128;
  int prefix = maxPrefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // from_chars takes no sign and no blanks, so "/+8" and "/ 8" fail here; "/8x" fails on the end
    // check.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
        prefix > maxPrefix) {
      return std::nullopt;
    }
  }
  return Cidr{*address, v4 ? prefix + 96 : prefix};
}

bool cidrContains(std::span<const Cidr> ranges, const IpAddress& address) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Cidr& range) { return range.contains(address); });
}

bool isPrivateAddress(const IpAddress& address) {
  return cidrContains(privateRanges(), address);
}

}  // namespace netcheck
