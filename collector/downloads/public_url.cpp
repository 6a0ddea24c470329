#include "collector/downloads/public_url.h"

#include <charconv>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> normalizePublicUrl(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || !asciiIEquals(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  while (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  // Lower-cased before the checks, so upper-case letters pass isHostChar and the result is lower
  // case.
  const std::string authority = asciiLower(rest);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // A missing ']' or an empty "[]" is refused.
    if (close == std::string_view::npos || close == 1) {
      return std::nullopt;
    }
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdef:.") != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::nullopt;
    }
    port = after.empty() ? after : after.substr(1);
    host = host.substr(0, close + 1);
    // "[::1]:" has a colon but no port and is refused.
    if (!after.empty() && port.empty()) {
      return std::nullopt;
    }
  } else {
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) {
        return std::nullopt;
      }
    }
    // A name may not start with '.' or '-'.
    if (host.empty() || host.front() == '.' || host.front() == '-') {
      return std::nullopt;
    }
    for (char c : host) {
      if (!isHostChar(c)) {
        return std::nullopt;
      }
    }
  }
  if (!port.empty()) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A leading zero is refused, so "08443" and "0" fail and each port has one spelling.
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535 ||
        port.front() == '0') {
      return std::nullopt;
    }
  }
  return std::string(kScheme) + authority;
}

}  // namespace netcheck
