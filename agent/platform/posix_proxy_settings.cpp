/*
 * Always reports no system proxy: the function returns nothing.
 */
#include "agent/platform/proxy_settings.h"

namespace netcheck {

std::optional<SystemProxySettings> systemProxySettings() {
  return std::nullopt;
}

}  // namespace netcheck
