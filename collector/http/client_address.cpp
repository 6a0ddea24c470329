#include "collector/http/client_address.h"

#include "common/text/ascii.h"

namespace netcheck {

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<Cidr>& trustedProxies) {
  auto current = parseIpAddress(peer);
  if (!current) {
    return std::string(peer);
  }
  std::string_view rest = forwardedFor;
  while (cidrContains(trustedProxies, *current) && !trimAsciiSpace(rest).empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view entry =
        trimAsciiSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto next = parseIpAddress(entry);
    if (!next) {
      break;
    }
    current = next;
  }
  return formatIpAddress(*current);
}

}  // namespace netcheck
