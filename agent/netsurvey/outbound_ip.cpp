/*
 * Gets the local IPv4 source address towards the build's probe address through localAddressTowards
 * on port 53, in dotted decimal; a probe text that is not IPv4, or no answer, gives the empty
 * text.
 */
#include "agent/netsurvey/outbound_ip.h"

#include <cstdint>
#include <optional>

#include "agent/build_settings.h"
#include "agent/platform/udp.h"
#include "common/netaddr/netaddr.h"

namespace netcheck {
namespace {

constexpr std::uint16_t kProbePort = 53;

}  // namespace

std::string outboundIPFor(std::string_view probeAddress) {
  const std::optional<IPv4Bytes> probe = parseIPv4(probeAddress);
  if (!probe) {
    return {};
  }
  const std::optional<IPv4Bytes> local = localAddressTowards(*probe, kProbePort);
  return local ? formatIPv4(*local) : std::string();
}

std::string getOutboundIP() {
  return outboundIPFor(settings::kOutboundProbeAddress);
}

}  // namespace netcheck
