/*
 * Turns address texts into bytes and back. parseIPv4 and parseIPv6 are strict and return nothing
 * on any malformed input. parseIPv6 calls parseIPv4 for a trailing dotted part, and
 * parseScopedIPv6 strips a zone before handing the rest to parseIPv6. On output, formatAddress
 * writes dotted decimal for four bytes or for an address that unmapIPv4 accepts, and uses
 * formatIPv6 for everything else.
 */
#include "common/netaddr/netaddr.h"

#include <algorithm>
#include <vector>

#include "common/text/utf8.h"

namespace netcheck {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
  IPv4Bytes out{};
  std::size_t pos = 0;
  for (std::size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are read per field, which also keeps value below 1000. A longer run
    // stops early and is refused by the dot or end check: in "1.2.3.1000" the last field reads 100
    // and leaves "0".
    while (pos < text.size() && isDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A field that starts with 0 must be the single digit 0, so "01" and "001" are refused.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      return std::nullopt;
    }
    out[field] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<IPv6Bytes> parseIPv6(std::string_view text) {
  // Split into the part before "::" and the part after; each is a ":"-separated list of groups,
  // and the last group of the whole text may be a dotted IPv4 address.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  // Only the first "::" splits the text; a second one anywhere after it is refused.
  const std::size_t dc = text.find("::");
  std::string_view first = text;
  std::string_view second;
  if (dc != std::string_view::npos) {
    compressed = true;
    first = text.substr(0, dc);
    second = text.substr(dc + 2);
    if (second.find("::") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // Parses one side; returns false on any malformed group. ipv4Allowed: this side ends the text.
  const auto parseSide = [](std::string_view side, std::vector<std::uint16_t>& groups,
                            bool ipv4Allowed) {
    if (side.empty()) {
      return true;
    }
    std::size_t pos = 0;
    while (true) {
      const std::size_t colon = side.find(':', pos);
      const std::string_view group =
          side.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      // Only the last group of a side that ends the text may be dotted, and it fills two groups,
      // high byte first.
      if (colon == std::string_view::npos && ipv4Allowed &&
          group.find('.') != std::string_view::npos) {
        const auto v4 = parseIPv4(group);
        if (!v4) {
          return false;
        }
        groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
        groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
        return true;
      }
      // Empty groups come from a leading, trailing or doubled single colon, as in ":1::" or
      // "1::2:".
      if (group.empty() || group.size() > 4) {
        return false;
      }
      unsigned value = 0;
      for (char c : group) {
        const int h = hexDigitValue(c);
        if (h < 0) {
          return false;
        }
        value = (value << 4) | static_cast<unsigned>(h);
      }
      groups.push_back(static_cast<std::uint16_t>(value));
      if (colon == std::string_view::npos) {
        return true;
      }
      pos = colon + 1;
    }
  };
  if (!parseSide(first, head, !compressed) || !parseSide(second, tail, true)) {
    return std::nullopt;
  }
  const std::size_t total = head.size() + tail.size();
  // A "::" stands for at least one zero group, so the two sides may hold at most seven groups;
  // without it there must be exactly eight.
  if (compressed ? total > 7 : total != 8) {
    return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail is right-aligned: "2001:db8::1" gives 2001, db8, five zero groups, then 1.
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  IPv6Bytes out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

std::optional<ScopedIPv6> parseScopedIPv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  std::string zone;
  if (percent != std::string_view::npos) {
    // Everything after the first % is the zone, kept as is once it is non-empty.
    zone = std::string(text.substr(percent + 1));
    if (zone.empty()) {
      return std::nullopt;
    }
    text = text.substr(0, percent);
  }
  const auto bytes = parseIPv6(text);
  if (!bytes) {
    return std::nullopt;
  }
  return ScopedIPv6{*bytes, std::move(zone)};
}

std::optional<IPv4Bytes> unmapIPv4(const IPv6Bytes& a) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) {
      return std::nullopt;
    }
  }
  if (a[10] != 0xFF || a[11] != 0xFF) {
    return std::nullopt;
  }
  return IPv4Bytes{a[12], a[13], a[14], a[15]};
}

std::string formatIPv4(const IPv4Bytes& a) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      out.push_back('.');
    }
    out += std::to_string(a[i]);
  }
  return out;
}

std::string formatIPv6(const IPv6Bytes& a) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  }
  // Longest run of zero groups, at least two long; the first one wins a tie.
  std::size_t bestStart = 8;
  // A starting best length of 1 means only runs of two or more are chosen. The strict comparison
  // below keeps the first of equal runs. A start of 8 means no run was found.
  std::size_t bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    // No separator follows the run, because "::" already ends in a colon.
    if (i > 0 && i != bestStart + bestLength) {
      out.push_back(':');
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (groups[i] >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble is always written, so a zero group
      // prints as 0.
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

std::string formatAddress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    return formatIPv4(IPv4Bytes{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (bytes.size() == 16) {
    IPv6Bytes a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    if (const auto v4 = unmapIPv4(a)) {
      return formatIPv4(*v4);
    }
    return formatIPv6(a);
  }
  return {};
}

}  // namespace netcheck
