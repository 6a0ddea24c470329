#include "collector/options.h"

#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "collector/dashboard/time_zone.h"
#include "collector/store/store.h"
#include "netaddr/cidr.h"
#include "text/ascii.h"

namespace netcheck {
namespace {

constexpr std::array<std::string_view, 18> kValueFlags = {
    "listen", "tls-cert", "tls-key", "public-url", "db", "trusted-proxy", "rate-limit",
    "carrier-ranges", "workers", "read-timeout", "head-timeout", "body-timeout", "max-connections",
    "max-connections-per-address", "queue-memory",
    // the dashboard's
    "admin-password-file", "session-timeout", "timezone"};

std::string envName(std::string_view flag) {
  std::string name = "NETCHECK_COLLECTOR_";
  for (char c : flag) {
    name.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  return name;
}

std::optional<unsigned> parseUnsigned(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

OptionsExit usageError(const std::string& message) {
  return {"netcheck-collector: " + message + "\nTry 'netcheck-collector --help'.\n", 2};
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma - start);
    if (!trimAsciiSpace(piece).empty()) {
      out.push_back(piece);
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// "ADDR:PORT", "[IPv6]:PORT" or ":PORT" (all IPv4 interfaces).
bool parseListen(const std::string& text, CollectorOptions& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = parseUnsigned(std::string_view(text).substr(colon + 1), 65535);
  if (!port) {
    return false;
  }
  out.listenHost = host.empty() ? "0.0.0.0" : host;
  out.listenPort = static_cast<int>(*port);
  return true;
}

// "http(s)://host[:port]" with trailing "/" dropped; the host a name, an IPv4 address or a
// bracketed IPv6 address; no user, path, query or fragment.
std::optional<std::string> parsePublicUrl(std::string text) {
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  const std::string lower = asciiLower(text);
  const bool https = lower.starts_with("https://");
  if (!https && !lower.starts_with("http://")) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(lower).substr(https ? 8 : 7);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::nullopt;
    }
    port = after.empty() ? after : after.substr(1);
    if (!parseIpAddress(host.substr(1, host.size() - 2))) {
      return std::nullopt;
    }
  } else {
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
                            std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (rest.size() != host.size() && parseUnsigned(port, 65535).value_or(0) == 0) {
    return std::nullopt;
  }
  return lower;
}

}  // namespace

std::string defaultAdminPasswordFile(const std::string& db) {
  constexpr std::string_view kSqlite = "sqlite:";
  return db.starts_with(kSqlite) && db.size() > kSqlite.size()
             ? db.substr(kSqlite.size()) + ".admin-password"
             : std::string();
}

namespace {

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The passwords a database location holds: after "user:" in its credentials, and as the value of
// a "password" parameter, each as written and percent-decoded.
std::vector<std::string> locationPasswords(std::string_view location) {
  std::vector<std::string> out;
  const auto scheme = location.find("://");
  if (scheme == std::string_view::npos) {
    return out;
  }
  const std::string_view rest = location.substr(scheme + 3);
  const auto query = rest.find('?');
  const auto at = rest.substr(0, query).rfind('@');
  if (at != std::string_view::npos) {
    const auto credentials = rest.substr(0, at);
    if (const auto colon = credentials.find(':'); colon != std::string_view::npos) {
      out.emplace_back(credentials.substr(colon + 1));
    }
  }
  std::string_view params = query == std::string_view::npos ? "" : rest.substr(query + 1);
  while (!params.empty()) {
    const auto end = params.find('&');
    const auto param = params.substr(0, end);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && percentDecode(param.substr(0, eq)) == "password") {
      out.emplace_back(param.substr(eq + 1));
    }
    params = end == std::string_view::npos ? "" : params.substr(end + 1);
  }
  const std::size_t written = out.size();
  for (std::size_t i = 0; i < written; ++i) {
    out.push_back(percentDecode(out[i]));
  }
  return out;
}

}  // namespace

std::string redactSecrets(std::string message, const std::string& db) {
  replaceAll(message, db, redactDatabaseLocation(db));
  for (const auto& password : locationPasswords(db)) {
    replaceAll(message, password, "***");
  }
  return message;
}

bool servesHttps(const CollectorOptions& options) {
  return !options.tlsCert.empty() || options.publicUrl.starts_with("https://");
}

std::string collectorUsage() {
  return R"(Usage: netcheck-collector [OPTIONS]
Collects the reports that netcheck-agent uploads and answers its address lookup.

  --listen ADDR:PORT      address to serve on (default 0.0.0.0:8443; [::]:PORT for IPv6)
  --tls-cert FILE         PEM certificate chain; with --tls-key serves HTTPS itself
  --tls-key FILE          PEM private key; without both, plain HTTP behind a reverse proxy
  --public-url URL        the address people use, https://host[:port]; when it is https,
                          cookies are Secure and HSTS is sent even if a proxy in front
                          speaks plain HTTP to the collector
  --db LOCATION           sqlite:PATH (default sqlite:./netcheck.db) or
                          postgresql://user@host/dbname for several instances
  --trusted-proxy CIDR    believe X-Forwarded-For from these proxies (repeatable)
  --rate-limit N          submissions per minute per source address (default 120, 0: none)
  --carrier-ranges FILE   lines "CIDR carrier" naming the carrier of source addresses
  --workers N             threads for the dashboard's database work (default 32)
  --max-connections N     open connections at once (default 4000)
  --max-connections-per-address N
                          open connections from one address (default 64; addresses of
                          --trusted-proxy are exempt)
  --read-timeout SECONDS  a connection that sends nothing this long is closed (default 10)
  --head-timeout SECONDS  time for a whole request head to arrive, from the connection's
                          opening or the previous reply (default 10); later, the
                          connection is closed however steadily bytes trickle in
  --body-timeout SECONDS  time for a whole request body to arrive, from the end of its
                          head (default 30); later, the connection is closed
  --queue-memory MIB      memory for reports waiting to be stored (default 64); when it is
                          full, uploads are refused with 503 until the database catches up
  --admin-password-file FILE
                          the dashboard's administrator password (its first line); a file
                          that does not exist is made (mode 0600) with a new password. Without
                          it, the first start writes a password to DBPATH.admin-password
                          (SQLite; with PostgreSQL name the file) and keeps only its hash
  --session-timeout MINUTES
                          dashboard logins end after this long without a request (default 30)
  --timezone NAME         the zone the dashboard shows times and counts days in, an IANA
                          name such as Asia/Shanghai, Europe/Berlin or UTC (default: China
                          Standard Time, UTC+8)
  --help                  show this text
  --version               show the version

Every option can also be set in the environment as NETCHECK_COLLECTOR_<OPTION>, such as
NETCHECK_COLLECTOR_DB=sqlite:/var/lib/netcheck/netcheck.db; the command line wins.
NETCHECK_COLLECTOR_TRUSTED_PROXY takes a comma-separated list.
)";
}

std::variant<CollectorOptions, OptionsExit> parseCollectorOptions(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::map<std::string, std::vector<std::string>> given;
  for (auto flag : kValueFlags) {
    if (auto value = getenv(envName(flag))) {
      given[std::string(flag)] =
          flag == "trusted-proxy" ? splitList(*value) : std::vector<std::string>{*value};
    }
  }
  std::map<std::string, std::vector<std::string>> fromArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      return OptionsExit{collectorUsage(), 0};
    }
    if (arg == "--version") {
      return OptionsExit{"netcheck-collector " + std::string(settings::kVersion) + "\n", 0};
    }
    if (!arg.starts_with("--")) {
      return usageError("unexpected argument '" + arg + "'");
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool known = false;
    for (auto flag : kValueFlags) {
      known = known || flag == name;
    }
    if (!known) {
      return usageError("unknown option '--" + name + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return usageError("option '--" + name + "' needs a value");
      }
      value = args[++i];
    }
    fromArgs[name].push_back(*value);
  }
  for (auto& [name, values] : fromArgs) {
    given[name] = values;
  }

  CollectorOptions out;
  for (const auto& [name, values] : given) {
    const std::string& value = values.back();
    if (name == "listen") {
      if (!parseListen(value, out)) {
        return usageError("--listen wants ADDR:PORT, got '" + value + "'");
      }
    } else if (name == "tls-cert") {
      out.tlsCert = value;
    } else if (name == "tls-key") {
      out.tlsKey = value;
    } else if (name == "public-url") {
      auto url = parsePublicUrl(value);
      if (!url) {
        return usageError("--public-url wants https://HOST[:PORT], got '" + value + "'");
      }
      out.publicUrl = *url;
    } else if (name == "db") {
      out.db = value;
    } else if (name == "carrier-ranges") {
      out.carrierRanges = value;
    } else if (name == "admin-password-file") {
      out.adminPasswordFile = value;
    } else if (name == "timezone") {
      if (!isSafeZoneName(value)) {
        return usageError("--timezone wants a zone name such as Asia/Shanghai, got '" + value +
                          "'");
      }
      out.timeZone = value;
    } else if (name == "trusted-proxy") {
      for (const auto& text : values) {
        auto cidr = parseCidr(text);
        if (!cidr) {
          return usageError("--trusted-proxy wants an address range such as 10.0.0.0/8, got '" +
                            text + "'");
        }
        out.trustedProxies.push_back(*cidr);
      }
    } else {
      const unsigned max = name == "rate-limit" ? 1000000U : 100000U;
      const auto number = parseUnsigned(value, max);
      const bool zeroOk = name == "rate-limit";
      if (!number || (*number == 0 && !zeroOk)) {
        return usageError("--" + name + " wants a whole number" + (zeroOk ? "" : " above 0") +
                          ", got '" + value + "'");
      }
      if (name == "rate-limit") {
        out.rateLimit = *number;
      } else if (name == "workers") {
        out.workers = *number;
      } else if (name == "max-connections") {
        out.maxConnections = *number;
      } else if (name == "max-connections-per-address") {
        out.maxConnectionsPerAddress = *number;
      } else if (name == "read-timeout") {
        out.readTimeoutSeconds = *number;
      } else if (name == "head-timeout") {
        out.headTimeoutSeconds = *number;
      } else if (name == "queue-memory") {
        out.queueMemoryMiB = *number;
      } else if (name == "session-timeout") {
        out.sessionTimeoutMinutes = *number;
      } else {
        out.bodyTimeoutSeconds = *number;
      }
    }
  }
  if (out.tlsCert.empty() != out.tlsKey.empty()) {
    return usageError("--tls-cert and --tls-key go together");
  }
  return out;
}

}  // namespace netcheck
