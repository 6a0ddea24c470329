/*
 * Probes a domain through the system resolver and formats either its answer or its failure.
 */
#include "agent/dnsprobe/probe.h"
#include "agent/platform/resolver.h"
#include "common/record/probe_answers.h"

namespace netcheck {

std::string resolveDomain(const std::string& domain) {
  // A NUL inside the name fails as no such host before any lookup is made.
  if (domain.find('\0') != std::string::npos) {
    return formatProbeFailure(domain, {}, "no such host");
  }
  const SystemLookup lookup = lookUpWithSystemResolver(domain);
  if (!lookup.ok) {
    return formatProbeFailure(domain, {}, lookup.cause);
  }
  return buildProbeAnswer(lookup.addresses);
}

}  // namespace netcheck
