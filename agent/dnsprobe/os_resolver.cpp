#include "agent/dnsprobe/probe.h"
#include "agent/platform/resolver.h"

namespace netcheck {

std::string resolveDomain(const std::string& domain) {
  const std::string failure = "解析失败: lookup " + domain + ": ";
  if (domain.find('\0') != std::string::npos) {
    return failure + "no such host";
  }
  const SystemLookup lookup = lookUpWithSystemResolver(domain);
  if (!lookup.ok) {
    return failure + lookup.cause;
  }
  return buildProbeAnswer(lookup.addresses);
}

}  // namespace netcheck
