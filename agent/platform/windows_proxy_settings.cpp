/*
 * Reads the current user's fixed proxy and bypass list through WinHTTP and returns them as UTF-8.
 * Returns nothing when the call fails or when no proxy is set.
 */
#include "agent/platform/windows_system.h"
//
#include <winhttp.h>

#include "agent/platform/proxy_settings.h"

namespace netcheck {
namespace {

// Takes a text WinHTTP allocated: its UTF-8 form, and frees it.
std::string takeText(LPWSTR text) {
  if (text == nullptr) {
    return {};
  }
  std::string out = utf8FromWide(text);
  GlobalFree(text);
  return out;
}

}  // namespace

std::optional<SystemProxySettings> systemProxySettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&config) == FALSE) {
    return std::nullopt;
  }
  // The PAC address is not used; it is taken only so that its memory is freed.
  takeText(config.lpszAutoConfigUrl);
  SystemProxySettings settings{takeText(config.lpszProxy), takeText(config.lpszProxyBypass)};
  if (settings.proxyList.empty()) {
    return std::nullopt;
  }
  return settings;
}

}  // namespace netcheck
