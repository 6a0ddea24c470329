#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace netcheck {

// Resolves `domain` (IPv4 and IPv6 at once) through the DNS server `server` alone, over UDP port
// 53, and returns the probe answer text (formatProbeAnswers). A failed lookup gives
// formatProbeFailure's "解析失败: lookup <domain> on <server:53>: <cause>". An empty `server`
// hands the lookup to the operating system's resolver (resolveDomain). Never fails outward.
std::string resolveDomainWithDNS(const std::string& domain, const std::string& server);

// The same through the operating system's resolver (getaddrinfo); a failure reads
// "解析失败: lookup <domain>: <cause>".
std::string resolveDomain(const std::string& domain);

// The DNS client's own limits. Each further try waits twice as long as the one before (c-ares
// doubles the timeout per round), so the defaults give a silent server 1.5 s + 3 s = 4.5 s, and a
// lost datagram is recovered by the second try.
struct DnsClientLimits {
  std::chrono::milliseconds first_try_timeout{1500};
  int tries = 2;
};

// resolveDomainWithDNS with the server's UDP port and the client's limits as parameters, so that
// tests can point it at a responder on a free loopback port. `server` must not be empty here: it
// is an IPv4 literal, or (when it holds a ":") an IPv6 literal with an optional zone.
std::string resolveDomainWithDNSOnPort(const std::string& domain, const std::string& server,
                                       std::uint16_t port, const DnsClientLimits& limits = {});

// The probe answer text for a lookup's addresses in lookup order, each 4 bytes (IPv4) or 16 bytes
// (IPv6). Gives IPv4 entries only (an IPv4-mapped address counts as IPv4) when there is any, and
// otherwise every IPv6 address in RFC 5952 form; no sorting, duplicates kept. Other lengths are
// passed over.
std::string buildProbeAnswer(const std::vector<std::string>& addresses);

}  // namespace netcheck
