/*
 * Works out client addresses and the keys that limits count them by. clientAddress walks
 * X-Forwarded-For from its right end for as long as the current hop is a trusted proxy, and
 * parseForwardedEntry accepts a bare address, "[v6]:port" or "v4:port". limitKey keeps an IPv4
 * address whole and cuts IPv6 to its /64, while ipv6PrefixKey masks to any prefix length. An IPv4
 * address appears here as ::ffff:a.b.c.d bytes, which isMappedIpv4 recognizes.
 */
#include "collector/http/client_address.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

// Mapped means bytes 0 to 9 are zero and bytes 10 and 11 are 0xff.
bool isMappedIpv4(const IpAddress& address) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) {
      return false;
    }
  }
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

// ":PORT", 1 to 5 digits up to 65535.
bool isPortSuffix(std::string_view text) {
  // Only digits are allowed, at most five, so stoul cannot throw; ":65536" passes the length test
  // and fails the value test.
  if (text.size() < 2 || text.size() > 6 || text.front() != ':' ||
      text.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return false;
  }
  return std::stoul(std::string(text.substr(1))) <= 65535;
}

}  // namespace

std::optional<IpAddress> parseForwardedEntry(std::string_view entry) {
  if (auto address = parseIpAddress(entry)) {
    return address;
  }
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const auto rest = entry.substr(close + 1);
    auto address = parseIpAddress(entry.substr(1, close - 1));
    if (!address || isMappedIpv4(*address) || (!rest.empty() && !isPortSuffix(rest))) {
      return std::nullopt;
    }
    return address;
  }
  // "a.b.c.d:port": one colon only, so an IPv6 text is never cut.
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos ||
      !isPortSuffix(entry.substr(colon))) {
    return std::nullopt;
  }
  auto address = parseIpAddress(entry.substr(0, colon));
  return address && isMappedIpv4(*address) ? address : std::nullopt;
}

IpAddress limitKey(const IpAddress& address) {
  if (isMappedIpv4(address)) {
    return address;
  }
  IpAddress out = address;
  // Only the first 64 bits are kept, so 2001:db8:1:2::1 and 2001:db8:1:2:ffff::9 both become
  // 2001:db8:1:2::.
  std::fill(out.bytes.begin() + 8, out.bytes.end(), std::uint8_t{0});
  return out;
}

std::string limitKey(std::string_view address) {
  const auto parsed = parseIpAddress(address);
  if (!parsed) {
    // Text that does not parse is returned unchanged as its own key.
    return std::string(address);
  }
  const IpAddress key = limitKey(*parsed);
  // IPv6 keys carry "/64", as in "2001:db8:1:2::/64"; IPv4 keys stay plain.
  return isMappedIpv4(key) ? formatIpAddress(key) : formatIpAddress(key) + "/64";
}

std::optional<std::string> ipv6PrefixKey(std::string_view address, int bits) {
  auto parsed = parseIpAddress(address);
  if (!parsed || isMappedIpv4(*parsed) || bits < 0 || bits > 128) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < parsed->bytes.size(); ++i) {
    // Each byte keeps between 0 and 8 of its top bits. With bits 60, byte 7 keeps 60-56=4, and
    // 0xff00>>4 gives 0x0ff0, which truncates to the mask 0xf0; bytes 8 and later keep 0, giving
    // 0x00.
    const int kept = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    parsed->bytes[i] &= static_cast<std::uint8_t>(0xff00 >> kept);
  }
  return formatIpAddress(*parsed) + "/" + std::to_string(bits);
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<Cidr>& trustedProxies) {
  auto current = parseIpAddress(peer);
  if (!current) {
    // A peer that does not parse is returned as it is, and the header is ignored.
    return std::string(peer);
  }
  std::string_view rest = forwardedFor;
  while (cidrContains(trustedProxies, *current) && !trimAsciiSpace(rest).empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view entry =
        trimAsciiSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto next = parseForwardedEntry(entry);
    if (!next) {
      break;
    }
    current = next;
  }
  return formatIpAddress(*current);
}

}  // namespace netcheck
