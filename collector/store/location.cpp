#include "collector/store/location.h"

#include "common/text/percent.h"

namespace netcheck {
namespace {

constexpr std::string_view kSqliteScheme = "sqlite:";

}  // namespace

DatabaseLocation parseDatabaseLocation(std::string_view location) {
  DatabaseLocation out;
  if (location.starts_with(kSqliteScheme)) {
    out.kind = DatabaseKind::kSqlite;
    out.sqlitePath = location.substr(kSqliteScheme.size());
    return out;
  }
  if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
    out.kind = DatabaseKind::kPostgres;
  }
  const auto scheme = location.find("://");
  if (scheme == std::string_view::npos) {
    return out;
  }
  const std::size_t start = scheme + 3;
  const std::string_view rest = location.substr(start);
  const auto query = rest.find('?');
  const auto at = rest.substr(0, query).rfind('@');
  if (at != std::string_view::npos) {
    if (const auto colon = rest.substr(0, at).find(':'); colon != std::string_view::npos) {
      out.secrets.push_back({start + colon + 1, start + colon + 1, start + at});
    }
  }
  if (query == std::string_view::npos) {
    return out;
  }
  // Parameters: "?name=value&name=value".
  for (std::size_t pos = start + query + 1;;) {
    const auto amp = location.find('&', pos);
    const std::size_t end = amp == std::string_view::npos ? location.size() : amp;
    const std::string_view param = location.substr(pos, end - pos);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && percentDecode(param.substr(0, eq)) == "password") {
      out.secrets.push_back({pos, pos + eq + 1, end});
    }
    if (amp == std::string_view::npos) {
      return out;
    }
    pos = amp + 1;
  }
}

std::string redactDatabaseLocation(std::string_view location) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& secret : parseDatabaseLocation(location).secrets) {
    out += location.substr(pos, secret.from - pos);
    out += secret.parameter() ? "password=***" : "***";
    pos = secret.end;
  }
  out += location.substr(pos);
  return out;
}

}  // namespace netcheck
