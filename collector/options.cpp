#include "collector/options.h"

#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "collector/downloads/public_url.h"
#include "collector/store/location.h"
#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"
#include "common/netaddr/cidr.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/version/version.h"

namespace netcheck {
namespace {

constexpr auto kValueFlags = std::to_array<std::string_view>(
    {"listen", "tls-cert", "tls-key", "public-url", "db", "trusted-proxy", "rate-limit",
     "daily-quota", "daily-quota-48", "quota-exempt", "carrier-ranges", "workers", "read-timeout",
     "head-timeout", "body-timeout", "max-connections", "max-connections-per-address",
     "queue-memory", "min-free-disk", "keep-days",
     // the dashboard's
     "admin-password-file", "session-timeout", "timezone",
     // the download page's
     "downloads", "contact"});

// Options that may be given more than once; every other option takes one value.
bool isRepeatable(std::string_view flag) {
  return flag == "trusted-proxy" || flag == "quota-exempt";
}

constexpr std::size_t kMaxContactBytes = 200;

// Text shown to visitors as it is: valid UTF-8 with no control characters, not all space.
bool isContactText(std::string_view text) {
  if (text.size() > kMaxContactBytes || trimAsciiSpace(text).empty()) {
    return false;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decodeUtf8(text, pos);
    if (!decoded || decoded->codePoint < 0x20 || decoded->codePoint == 0x7f ||
        (decoded->codePoint >= 0x80 && decoded->codePoint < 0xa0)) {
      return false;
    }
    pos += decoded->length;
  }
  return true;
}

bool isValueFlag(std::string_view name) {
  for (auto flag : kValueFlags) {
    if (flag == name) {
      return true;
    }
  }
  return false;
}

// One value of an option and where it came from: empty for the command line and the environment,
// "FILE:LINE: " for the configuration file, put before any complaint about the value.
struct GivenValue {
  std::string value;
  std::string origin;
};
using GivenOptions = std::map<std::string, std::vector<GivenValue>>;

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

// The configuration file: one "name = value" a line, the long options' names without "--";
// blank lines and lines starting with "#" are skipped. An option given twice in the file is an
// error unless it is repeatable, as is an unknown name or a line without "=".
std::optional<OptionsExit> readConfigFile(const std::string& path, GivenOptions& out) {
  constexpr std::size_t kMaxConfigBytes = 1 << 20;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return usageError("cannot read the configuration file '" + path + "'");
  }
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    return usageError("the configuration file '" + path + "' is larger than 1 MiB");
  }
  std::map<std::string, unsigned> firstLine;
  std::istringstream lines(text);
  std::string line;
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string_view content = trimAsciiSpace(line);
    if (content.empty() || content.front() == '#') {
      continue;
    }
    const auto eq = content.find('=');
    if (eq == std::string_view::npos) {
      return usageError(where + "expected 'option = value', got '" + std::string(content) + "'");
    }
    const std::string name(trimAsciiSpace(content.substr(0, eq)));
    const std::string value(trimAsciiSpace(content.substr(eq + 1)));
    if (!isValueFlag(name)) {
      return usageError(where + "unknown option '" + name + "'");
    }
    if (const auto first = firstLine.find(name); first != firstLine.end() && !isRepeatable(name)) {
      return usageError(where + "option '" + name + "' is already set on line " +
                        std::to_string(first->second));
    }
    firstLine.emplace(name, number);
    out[name].push_back({value, where});
  }
  return std::nullopt;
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

// A size in bytes, or with a suffix K, M or G (powers of 1024): "1G", "500M".
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
  }
  if (unit != 1) {
    text.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > (std::uint64_t{1} << 50) / unit) {
    return std::nullopt;
  }
  return value * unit;
}

// Whether the range holds all of IPv4 (0.0.0.0/0, and any wider range such as ::/0): as trusted
// proxies, every client would be one.
bool holdsEveryIpv4Address(const Cidr& range) {
  IpAddress lowest;
  lowest.bytes[10] = 0xff;
  lowest.bytes[11] = 0xff;
  return range.prefix <= 96 && range.contains(lowest);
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

}  // namespace

std::string defaultAdminPasswordFile(const std::string& db) {
  const auto location = parseDatabaseLocation(db);
  return location.kind == DatabaseKind::kSqlite && !location.sqlitePath.empty()
             ? location.sqlitePath + ".admin-password"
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

// The passwords a database location holds, each as written and percent-decoded.
std::vector<std::string> locationPasswords(std::string_view location) {
  std::vector<std::string> out;
  for (const auto& secret : parseDatabaseLocation(location).secrets) {
    out.emplace_back(location.substr(secret.valueAt, secret.end - secret.valueAt));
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
  --daily-quota N         submissions per UTC day per source address (default 2000, 0: none);
                          more get 429 until the next day
  --daily-quota-48 N      submissions per UTC day per IPv6 /48 (default ten times
                          --daily-quota, 0: none); an IPv6 source counts by its /64 and its /48
  --quota-exempt CIDR     sources the daily quota never counts (repeatable)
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
  --min-free-disk SIZE    below this much free space on the database's disk /healthz
                          answers 503 and so do submissions (default 1G; a number of bytes,
                          or with K, M or G)
  --keep-days N           delete reports received more than N days ago (default 0: keep
                          every report); runs at start and then every hour, a few hundred
                          reports at a time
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
  --downloads DIR         hand out the release in DIR (made by scripts/build-release.sh) on the
                          page /get, with no login; needs --public-url, and the release's
                          server_url must be that address
  --contact TEXT          whom the download page tells school staff to ask, for example
                          "区教育信息中心 王老师 0571-12345678" (default 区里的网络管理员)
  --config FILE           read options from FILE, one "option = value" a line with the
                          names above (without "--"), "#" starting a comment line; the
                          environment and the command line override it
  --help                  show this text
  --version               show the version

Commands:
  netcheck-collector backup --db sqlite:PATH DEST
                          write a checked copy of a SQLite database, also while it runs
  netcheck-collector roster import FILE --db LOCATION
                          replace the roster of schools expected to report with a CSV file's
  netcheck-collector roster export --db LOCATION
                          write the roster as CSV to standard output

Every option can also be set in the environment as NETCHECK_COLLECTOR_<OPTION>, such as
NETCHECK_COLLECTOR_DB=sqlite:/var/lib/netcheck/netcheck.db; the command line wins.
NETCHECK_COLLECTOR_TRUSTED_PROXY takes a comma-separated list.
)";
}

std::variant<CollectorOptions, OptionsExit> parseCollectorOptions(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  // The command line first, to find --config; it overrides the environment, which overrides the
  // configuration file.
  GivenOptions fromArgs;
  std::optional<std::string> configFile = getenv(envName("config"));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      return OptionsExit{collectorUsage(), 0};
    }
    if (arg == "--version") {
      return OptionsExit{"netcheck-collector " + std::string(kVersion) + "\n", 0};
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
    if (!isValueFlag(name) && name != "config") {
      return usageError("unknown option '--" + name + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return usageError("option '--" + name + "' needs a value");
      }
      value = args[++i];
    }
    if (name == "config") {
      configFile = *value;
    } else {
      fromArgs[name].push_back({*value, ""});
    }
  }

  GivenOptions given;
  if (configFile) {
    if (auto error = readConfigFile(*configFile, given)) {
      return *error;
    }
  }
  for (auto flag : kValueFlags) {
    if (auto value = getenv(envName(flag))) {
      auto& values = given[std::string(flag)];
      values.clear();
      for (auto& piece : isRepeatable(flag) ? splitList(*value) : std::vector{*value}) {
        values.push_back({std::move(piece), ""});
      }
    }
  }
  for (auto& [name, values] : fromArgs) {
    given[name] = values;
  }

  CollectorOptions out;
  for (const auto& [name, values] : given) {
    const std::string& value = values.back().value;
    // A complaint about a value says where it came from when that was the configuration file.
    const auto refuse = [&origin = values.back().origin](const std::string& message) {
      return usageError(origin + message);
    };
    if (name == "listen") {
      if (!parseListen(value, out)) {
        return refuse("--listen wants ADDR:PORT, got '" + value + "'");
      }
    } else if (name == "tls-cert") {
      out.tlsCert = value;
    } else if (name == "tls-key") {
      out.tlsKey = value;
    } else if (name == "public-url") {
      const auto url = normalizePublicUrl(value);
      if (!url) {
        return refuse("--public-url wants https://host or https://host:port, got '" + value + "'");
      }
      out.publicUrl = *url;
    } else if (name == "db") {
      out.db = value;
    } else if (name == "carrier-ranges") {
      out.carrierRanges = value;
    } else if (name == "downloads") {
      out.downloads = value;
    } else if (name == "contact") {
      if (!isContactText(value)) {
        return refuse("--contact wants one line of UTF-8 text of at most " +
                      std::to_string(kMaxContactBytes) + " bytes, got '" + value + "'");
      }
      out.contact = std::string(trimAsciiSpace(value));
    } else if (name == "admin-password-file") {
      out.adminPasswordFile = value;
    } else if (name == "timezone") {
      if (!isSafeZoneName(value)) {
        return refuse("--timezone wants a zone name such as Asia/Shanghai, got '" + value + "'");
      }
      out.timeZone = value;
    } else if (name == "min-free-disk") {
      const auto size = parseSize(value);
      if (!size) {
        return refuse("--min-free-disk wants a size such as 1G or 500M, got '" + value + "'");
      }
      out.minFreeDiskBytes = *size;
    } else if (name == "trusted-proxy" || name == "quota-exempt") {
      for (const auto& [text, origin] : values) {
        auto cidr = parseCidr(text);
        if (!cidr) {
          return usageError(origin + "--" + name +
                            " wants an address range such as 10.0.0.0/8, got '" + text + "'");
        }
        if (name == "trusted-proxy" && holdsEveryIpv4Address(*cidr)) {
          return usageError(origin + "--trusted-proxy " + std::string(trimAsciiSpace(text)) +
                            " holds every client, and would believe the X-Forwarded-For that "
                            "each sends; name only the proxies' own addresses");
        }
        (name == "trusted-proxy" ? out.trustedProxies : out.quotaExempt).push_back(*cidr);
      }
    } else {
      const bool zeroOk = name == "rate-limit" || name == "daily-quota" ||
                          name == "daily-quota-48" || name == "keep-days";
      // Days kept stay within the times a report can have (none before 1970).
      const unsigned max = name == "keep-days" ? 10000U : zeroOk ? 1000000U : 100000U;
      const auto number = parseUnsigned(value, max);
      if (!number || (*number == 0 && !zeroOk)) {
        return refuse("--" + name + " wants a whole number" + (zeroOk ? "" : " above 0") +
                      ", got '" + value + "'");
      }
      if (name == "rate-limit") {
        out.rateLimit = *number;
      } else if (name == "daily-quota") {
        out.dailyQuota = *number;
      } else if (name == "daily-quota-48") {
        out.dailyQuotaWide = number;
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
      } else if (name == "keep-days") {
        out.keepDays = *number;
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
  if (!out.downloads.empty() && out.publicUrl.empty()) {
    return usageError(
        "--downloads needs --public-url, the address that the download page's lines name");
  }
  return out;
}

}  // namespace netcheck
