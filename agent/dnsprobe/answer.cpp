#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "agent/dnsprobe/carrier.h"
#include "agent/dnsprobe/probe.h"
#include "common/netaddr/netaddr.h"

namespace netcheck {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& address) {
  return {reinterpret_cast<const std::uint8_t*>(address.data()), address.size()};
}

// The IPv4 form: a 4-byte address itself, or the last four bytes of ::ffff:a.b.c.d.
std::optional<IPv4Bytes> ipv4Form(const std::string& address) {
  const auto bytes = bytesOf(address);
  if (bytes.size() == 4) {
    IPv4Bytes v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return v4;
  }
  if (bytes.size() == 16) {
    IPv6Bytes v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return unmapIPv4(v6);
  }
  return std::nullopt;
}

void appendEntry(std::string& out, const std::string& text) {
  if (!out.empty()) {
    out += ", ";
  }
  out += text;
  out += " (";
  out += getIPISP(text);
  out += ")";
}

}  // namespace

std::string buildProbeAnswer(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (const auto v4 = ipv4Form(address)) {
      appendEntry(out, formatIPv4(*v4));
    }
  }
  if (!out.empty()) {
    return out;
  }
  for (const auto& address : addresses) {
    if (address.size() == 4 || address.size() == 16) {
      appendEntry(out, formatAddress(bytesOf(address)));
    }
  }
  return out;
}

}  // namespace netcheck
