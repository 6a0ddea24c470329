#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The address at which schools reach the collector, "https://host" or "https://host:port": the
// scheme and host in lower case, trailing slashes dropped. Nothing for anything else (another
// scheme, no host, a path, a query, user information, a port out of range).
std::optional<std::string> normalizePublicUrl(std::string_view text);

}  // namespace netcheck
