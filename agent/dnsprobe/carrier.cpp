#include "agent/dnsprobe/carrier.h"

#include <array>
#include <optional>

#include "common/netaddr/netaddr.h"
#include "common/record/probe_answers.h"

namespace netcheck {
namespace {

struct KnownAnswer {
  std::string_view text;
  std::string_view carrier;
};

constexpr std::array<KnownAnswer, 4> kKnownAnswers{{
    {"112.0.0.139", kCarrierMobile},
    {"218.0.0.189", kCarrierTelecom},
    {"221.0.0.130", kCarrierUnicom},
    {"166.111.0.61", kCarrierEducation},
}};

// The IPv4 address that the text stands for: dotted decimal, or an IPv4-mapped IPv6 text. A zone
// suffix makes the text unparsed (parseIPv6 takes no zone), and other IPv6 addresses have none.
std::optional<IPv4Bytes> ipv4Of(std::string_view text) {
  if (const auto v4 = parseIPv4(text)) {
    return v4;
  }
  if (const auto v6 = parseIPv6(text)) {
    return unmapIPv4(*v6);
  }
  return std::nullopt;
}

// 198.18.0.0/15: the first 15 bits match, so the second byte is 18 or 19.
bool inMobileRange(const IPv4Bytes& address) {
  return address[0] == 198 && (address[1] & 0xfe) == 18;
}

}  // namespace

std::string getIPISP(std::string_view address) {
  if (const auto v4 = ipv4Of(address); v4 && inMobileRange(*v4)) {
    return std::string(kCarrierMobile);
  }
  // The fragments are the range's first 16 bits in hexadecimal, as they stand in an IPv6 text
  // that carries such an address in its groups. Byte comparison: upper case does not match.
  if (address.find("c612") != std::string_view::npos ||
      address.find("c613") != std::string_view::npos) {
    return std::string(kCarrierMobile);
  }
  for (const auto& known : kKnownAnswers) {
    if (address == known.text) {
      return std::string(known.carrier);
    }
  }
  return std::string(kCarrierUnknown);
}

}  // namespace netcheck
