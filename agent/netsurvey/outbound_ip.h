#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The local IPv4 address that the system would use as the source towards the outbound-probe
// address of the build (a UDP socket connected to its port 53; nothing is sent), in dotted
// decimal. The empty text on any failure (no IPv4, no route).
std::string getOutboundIP();

// The same for the IPv4 literal probeAddress; the empty text when it is not one.
std::string outboundIPFor(std::string_view probeAddress);

}  // namespace netcheck
