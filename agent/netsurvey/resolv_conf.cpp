#include "agent/netsurvey/resolv_conf.h"

#include <cstddef>
#include <optional>

#include "agent/platform/files.h"
#include "common/netaddr/netaddr.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

constexpr std::string_view kKeyword = "nameserver ";

// A resolv.conf is a few hundred bytes; anything this large is not one (a device, a runaway
// generator) and is treated like a file that cannot be read rather than read without end.
constexpr std::size_t kMaxFileSize = std::size_t{4} << 20;

bool isAddressLiteral(std::string_view text) {
  return parseIPv4(text).has_value() || parseIPv6(text).has_value();
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = trimUnicodeWhiteSpace(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with(kKeyword)) {
      const std::string_view server = trimUnicodeWhiteSpace(line.substr(kKeyword.size()));
      if (isAddressLiteral(server)) {
        servers.emplace_back(server);
      }
    }
    if (end == std::string_view::npos) {
      return servers;
    }
    start = end + 1;
  }
}

std::vector<std::string> readNameservers(const char* path) {
  const std::optional<std::string> content = readWholeFile(path, kMaxFileSize);
  if (!content) {
    return {};
  }
  return parseResolvConf(*content);
}

}  // namespace netcheck
