#pragma once

#include <optional>
#include <string>

namespace netcheck {

// The fixed proxy that the user's system settings name, as the system writes it.
struct SystemProxySettings {
  std::string proxyList;   // "host:port", or "http=host:port;https=host:port"
  std::string bypassList;  // "*.example.com;10.*;<local>"
};

// On Windows, the proxy of the user's Internet Options (WinHttpGetIEProxyConfigForCurrentUser);
// automatic configuration (a PAC script, WPAD) is not followed. Nothing when no fixed proxy is
// set, and always nothing on macOS and Linux, whose agents take proxies from the environment.
std::optional<SystemProxySettings> systemProxySettings();

}  // namespace netcheck
