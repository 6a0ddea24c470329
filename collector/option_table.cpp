/*
 * Defines the collector's option table, one entry per option: its name, the word for its value, a
 * reader function, whether it repeats, its default, help in two languages and an optional packaged
 * value. Each reader is a function or a template instance bound to a CollectorOptions field
 * through a pointer to member. It parses one string, writes that field and returns either a
 * complaint or nothing. parseCollectorOptions finds options through findCollectorOption and calls
 * their readers, while the text generators walk collectorOptions in table order.
 */
#include "collector/option_table.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "collector/downloads/public_url.h"
#include "collector/timezone/time_zone.h"
#include "common/netaddr/cidr.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

using Complaint = std::optional<std::string>;

// Suffix that ends each complaint, quoting the value as received, giving for example "--workers
// wants a whole number above 0, got '0'".
std::string got(const std::string& value) {
  return ", got '" + value + "'";
}

// Accepts only a string made wholly of decimal digits. from_chars fails on empty text, on a
// leading sign and on overflow. A trailing remainder such as "12abc" leaves end short of the text.
// A value over max ("65536" with max 65535) is refused just like a parse error.
std::optional<unsigned> parseUnsigned(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// A size in bytes, or with a suffix K, M or G (powers of 1024): "1G", "500M".
std::optional<std::uint64_t> parseSize(std::string_view text) {
  // The suffix is case-sensitive: "1g" keeps unit 1, from_chars stops at the g, and the end check
  // refuses it.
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
  // Only a recognised suffix is cut off; a bare "K" leaves empty text, which is refused below.
  if (unit != 1) {
    text.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Capping value at 2^50 / unit keeps the product at or below 2^50, so the multiplication cannot
  // overflow. "500M" is 500 <= 2^30 and gives 524288000, while "1048577G" exceeds 2^20 and is
  // refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > (std::uint64_t{1} << 50) / unit) {
    return std::nullopt;
  }
  return value * unit;
}

// Whether the range holds all of IPv4 (0.0.0.0/0, and any wider range such as ::/0): as trusted
// proxies, every client would be one.
bool holdsEveryIpv4Address(const Cidr& range) {
  // A range with a prefix of 96 or shorter that contains this address contains every address
  // sharing its first 96 bits. Bytes 10 and 11 at 0xff place those bits in the IPv4-mapped block
  // ::ffff:0:0/96, so such a range spans every IPv4 address.
  IpAddress lowest;
  lowest.bytes[10] = 0xff;
  lowest.bytes[11] = 0xff;
  return range.prefix <= 96 && range.contains(lowest);
}

// A byte limit, not a character limit: a CJK character takes three bytes in UTF-8, so about 66 of
// them fit.
constexpr std::size_t kMaxContactBytes = 200;

// Text shown to visitors as it is: valid UTF-8 with no control characters, not all space.
bool isContactText(std::string_view text) {
  if (text.size() > kMaxContactBytes || trimAsciiSpace(text).empty()) {
    return false;
  }
  // Walks the text one decoded code point at a time, and decodeUtf8 returning nothing on a
  // malformed sequence ends the check. Tab and newline fall below 0x20, which keeps the text to
  // one line. DEL and the C1 range 0x80 to 0x9f are refused as well.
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

// The readers of the table's "type" column. Each takes the option's name and one value.

// Any text, kept as it is (a path, a database location).
template <auto kField>
Complaint text(std::string_view /*name*/, const std::string& value, CollectorOptions& out) {
  // kField points to a std::string member; the value is stored unchecked, so an empty value
  // empties the field.
  out.*kField = value;
  return std::nullopt;
}

// A whole number from kMin (0 or 1) to kMax.
template <auto kField, unsigned kMin, unsigned kMax>
Complaint wholeNumber(std::string_view name, const std::string& value, CollectorOptions& out) {
  // The complaint says only "above 0" or nothing, which fits minimums of 0 and 1 alone.
  static_assert(kMin <= 1);
  const auto number = parseUnsigned(value, kMax);
  // A number over kMax gets this same complaint, which states no maximum; for example
  // --workers=100001 reads "wants a whole number above 0".
  if (!number || *number < kMin) {
    return "--" + std::string(name) + " wants a whole number" + (kMin == 0 ? "" : " above 0") +
           got(value);
  }
  // The field's type picks the branch at compile time: a plain unsigned takes the number, and any
  // other field type takes the parsed optional as it is.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*kField)>, unsigned>) {
    out.*kField = *number;
  } else {
    out.*kField = number;  // an optional setting, now given
  }
  return std::nullopt;
}

// A number of bytes, or with K, M or G.
template <auto kField>
Complaint size(std::string_view name, const std::string& value, CollectorOptions& out) {
  // "1G" stores 1073741824; min-free-disk's default is written in this same form so that parsing
  // it reproduces the default.
  const auto bytes = parseSize(value);
  if (!bytes) {
    return "--" + std::string(name) + " wants a size such as 1G or 500M" + got(value);
  }
  out.*kField = *bytes;
  return std::nullopt;
}

// An address range, added to the list.
template <auto kField>
Complaint addressRange(std::string_view name, const std::string& value, CollectorOptions& out) {
  const auto cidr = parseCidr(value);
  if (!cidr) {
    return "--" + std::string(name) + " wants an address range such as 10.0.0.0/8" + got(value);
  }
  (out.*kField).push_back(*cidr);
  return std::nullopt;
}

// An address range of proxies, never one that holds every client.
Complaint trustedProxy(std::string_view name, const std::string& value, CollectorOptions& out) {
  const auto cidr = parseCidr(value);
  if (cidr && holdsEveryIpv4Address(*cidr)) {
    return "--trusted-proxy " + std::string(trimAsciiSpace(value)) +
           " holds every client, and would believe the X-Forwarded-For that each sends; name only "
           "the proxies' own addresses";
  }
  return addressRange<&CollectorOptions::trustedProxies>(name, value, out);
}

// "ADDR:PORT", "[IPv6]:PORT" or ":PORT" (all IPv4 interfaces).
Complaint listen(std::string_view /*name*/, const std::string& value, CollectorOptions& out) {
  // rfind takes the last colon, so the colons inside a bracketed IPv6 address stay in the host.
  // "[::1]:8443" gives host "[::1]", stripped to "::1" below, and port 8443. A value with no
  // colon, or a port outside 0 to 65535, is refused.
  const auto colon = value.rfind(':');
  const auto port = colon == std::string::npos
                        ? std::nullopt
                        : parseUnsigned(std::string_view(value).substr(colon + 1), 65535);
  if (!port) {
    return "--listen wants ADDR:PORT" + got(value);
  }
  std::string host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.listenHost = host.empty() ? "0.0.0.0" : host;
  out.listenPort = static_cast<int>(*port);
  return std::nullopt;
}

// "https://host[:port]", normalised.
Complaint publicUrl(std::string_view /*name*/, const std::string& value, CollectorOptions& out) {
  // What is stored is the form normalizePublicUrl returns, not the text as given.
  const auto url = normalizePublicUrl(value);
  if (!url) {
    return "--public-url wants https://host or https://host:port" + got(value);
  }
  out.publicUrl = *url;
  return std::nullopt;
}

// An IANA zone name that stays inside the zone folder.
Complaint zoneName(std::string_view /*name*/, const std::string& value, CollectorOptions& out) {
  // Stored unchanged once isSafeZoneName accepts it.
  if (!isSafeZoneName(value)) {
    return "--timezone wants a zone name such as Asia/Shanghai" + got(value);
  }
  out.timeZone = value;
  return std::nullopt;
}

// One line of text for visitors, trimmed.
Complaint contactText(std::string_view /*name*/, const std::string& value, CollectorOptions& out) {
  if (!isContactText(value)) {
    return "--contact wants one line of UTF-8 text of at most " + std::to_string(kMaxContactBytes) +
           " bytes" + got(value);
  }
  // The byte limit was checked on the untrimmed text, so spaces that are cut off here still
  // counted against it.
  out.contact = std::string(trimAsciiSpace(value));
  return std::nullopt;
}

using O = CollectorOptions;
// Limits: counts that may be 0 ("no limit") go up to a million, other counts and times to 100000;
// days kept stay within the times a report can have (none before 1970).
constexpr unsigned kMaxCount = 1000000;
constexpr unsigned kMaxSetting = 100000;
constexpr unsigned kMaxDays = 10000;

// The help texts' lines are at most 70 characters (the usage text's second column).
// clang-format off
const std::array kOptions = std::to_array<CollectorOption>({
// name, value, type and limits, repeatable, default,
//   help, Chinese help, [the package's value]
{"listen", "ADDR:PORT", &listen, false, "0.0.0.0:8443",
  "address to serve on (default 0.0.0.0:8443; [::]:PORT for IPv6)",
  "监听的地址和端口（IPv6 写作 [::]:443）"},
{"tls-cert", "FILE", &text<&O::tlsCert>, false, "",
  "PEM certificate chain; with --tls-key serves HTTPS itself",
  "HTTPS 证书链（PEM）；与 tls-key 一起设置时自己提供 HTTPS"},
{"tls-key", "FILE", &text<&O::tlsKey>, false, "",
  "PEM private key; without both, plain HTTP behind a reverse proxy",
  "HTTPS 私钥（PEM）；两者都不设时以 HTTP 运行在反向代理之后"},
{"public-url", "URL", &publicUrl, false, "",
  "the address people use, https://host[:port]; when it is https,\n"
  "cookies are Secure and HSTS is sent even if a proxy in front\n"
  "speaks plain HTTP to the collector",
  "人们访问本服务器所用的地址 https://主机[:端口]：下载页里的命令使用它；\n"
  "在反向代理之后时 Cookie 仍带 Secure 并发送 HSTS"},
{"db", "LOCATION", &text<&O::db>, false, "sqlite:./netcheck.db",
  "sqlite:PATH (default sqlite:./netcheck.db) or\n"
  "postgresql://user@host/dbname for several instances",
  "数据库：sqlite:路径，或多个实例共用的 postgresql://用户@主机/库名",
  "sqlite:/var/lib/netcheck/netcheck.db"},
{"trusted-proxy", "CIDR", &trustedProxy, true, "",
  "believe X-Forwarded-For from these proxies (repeatable)",
  "信任其 X-Forwarded-For 的反向代理地址段（可写多行）"},
{"rate-limit", "N", &wholeNumber<&O::rateLimit, 0, kMaxCount>, false, "120",
  "submissions per minute per source address (default 120, 0: none)",
  "每个来源地址每分钟可上报的次数（0 为不限）"},
{"daily-quota", "N", &wholeNumber<&O::dailyQuota, 0, kMaxCount>, false, "2000",
  "submissions per UTC day per source address (default 2000, 0: none);\n"
  "more get 429 until the next day",
  "每个来源地址每天（UTC）可上报的次数，超出后当天以 429 拒收（0 为不限）"},
{"daily-quota-48", "N", &wholeNumber<&O::dailyQuotaWide, 0, kMaxCount>, false, "",
  "submissions per UTC day per IPv6 /48 (default ten times\n"
  "--daily-quota, 0: none); an IPv6 source counts by its /64 and its /48",
  "每个 IPv6 /48 每天（UTC）可上报的次数，默认为 daily-quota 的十倍（0 为不限）"},
{"quota-exempt", "CIDR", &addressRange<&O::quotaExempt>, true, "",
  "sources the daily quota never counts (repeatable)",
  "不受每日上报次数限制的来源地址段（可写多行）"},
{"carrier-ranges", "FILE", &text<&O::carrierRanges>, false, "",
  "lines \"CIDR carrier\" naming the carrier of source addresses",
  "来源地址所属运营商的文件，每行“地址段 运营商”"},
{"workers", "N", &wholeNumber<&O::workers, 1, kMaxSetting>, false, "32",
  "threads for the dashboard's database work (default 32)",
  "管理后台数据库工作和密码校验的线程数"},
{"max-connections", "N", &wholeNumber<&O::maxConnections, 1, kMaxSetting>, false, "4000",
  "open connections at once (default 4000)",
  "同时打开的连接数上限"},
{"max-connections-per-address", "N",
  &wholeNumber<&O::maxConnectionsPerAddress, 1, kMaxSetting>, false, "64",
  "open connections from one address (default 64; addresses of\n"
  "--trusted-proxy are exempt)",
  "同一地址同时打开的连接数上限（trusted-proxy 的地址不受限）"},
{"read-timeout", "SECONDS", &wholeNumber<&O::readTimeoutSeconds, 1, kMaxSetting>, false, "10",
  "a connection that sends nothing this long is closed (default 10)",
  "连接这么多秒没有发送任何数据就关闭"},
{"head-timeout", "SECONDS", &wholeNumber<&O::headTimeoutSeconds, 1, kMaxSetting>, false, "10",
  "time for a whole request head to arrive, from the connection's\n"
  "opening or the previous reply (default 10); later, the\n"
  "connection is closed however steadily bytes trickle in",
  "请求头必须在这么多秒内传完，否则断开连接"},
{"body-timeout", "SECONDS", &wholeNumber<&O::bodyTimeoutSeconds, 1, kMaxSetting>, false, "30",
  "time for a whole request body to arrive, from the end of its\n"
  "head (default 30); later, the connection is closed",
  "请求正文必须在请求头之后这么多秒内传完，否则断开连接"},
{"queue-memory", "MIB", &wholeNumber<&O::queueMemoryMiB, 1, kMaxSetting>, false, "64",
  "memory for reports waiting to be stored (default 64); when it is\n"
  "full, uploads are refused with 503 until the database catches up",
  "等待写入数据库的报告最多占用的内存（MiB），满了以 503 拒收"},
{"min-free-disk", "SIZE", &size<&O::minFreeDiskBytes>, false, "1G",
  "below this much free space on the database's disk /healthz\n"
  "answers 503 and so do submissions (default 1G; a number of bytes,\n"
  "or with K, M or G)",
  "数据库所在磁盘的剩余空间低于此值时 /healthz 报告 disk，上报以 503 拒收\n"
  "（字节数，或带 K、M、G）"},
{"keep-days", "N", &wholeNumber<&O::keepDays, 0, kMaxDays>, false, "0",
  "delete reports received more than N days ago (default 0: keep\n"
  "every report); runs at start and then every hour, a few hundred\n"
  "reports at a time",
  "只保留最近这么多天收到的报告，更早的每小时分小批删除（0：全部保留）"},
{"admin-password-file", "FILE", &text<&O::adminPasswordFile>, false, "",
  "the dashboard's administrator password (its first line); a file\n"
  "that does not exist is made (mode 0600) with a new password. Without\n"
  "it, the first start writes a password to DBPATH.admin-password\n"
  "(SQLite; with PostgreSQL name the file) and keeps only its hash",
  "管理员密码文件（第一行）；不设时首次启动生成密码，写入\n"
  "/var/lib/netcheck/netcheck.db.admin-password"},
{"session-timeout", "MINUTES", &wholeNumber<&O::sessionTimeoutMinutes, 1, kMaxSetting>, false,
  "30",
  "dashboard logins end after this long without a request (default 30)",
  "管理后台登录无操作多少分钟后失效"},
{"timezone", "NAME", &zoneName, false, "",
  "the zone the dashboard shows times and counts days in, an IANA\n"
  "name such as Asia/Shanghai, Europe/Berlin or UTC (default: China\n"
  "Standard Time, UTC+8)",
  "管理后台显示时间所用的时区（IANA 名称，默认中国标准时间）"},
{"downloads", "DIR", &text<&O::downloads>, false, "",
  "hand out the release in DIR (made by scripts/build-release.sh) on the\n"
  "page /get, with no login; needs --public-url, and the release's\n"
  "server_url must be that address",
  "发给学校的下载页 /get：scripts/build-release.sh 生成的发布文件夹（需同时设置 public-url）"},
{"contact", "TEXT", &contactText, false, "",
  "whom the download page tells school staff to ask, for example\n"
  "\"区教育信息中心 王老师 0571-12345678\" (default 区里的网络管理员)",
  "下载页上告诉学校老师遇到问题时联系谁，例如：区教育信息中心 王老师 0571-12345678"},
});
// clang-format on

}  // namespace

// Maps each character of the name: '-' becomes '_' and ASCII a to z move down 32 to upper case,
// with other bytes kept. "max-connections-per-address" becomes
// NETCHECK_COLLECTOR_MAX_CONNECTIONS_PER_ADDRESS.
std::string CollectorOption::envName() const {
  std::string out = "NETCHECK_COLLECTOR_";
  for (const char c : name) {
    out.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  return out;
}

// The span views the static array, so it stays valid for the whole program and lists options in
// table order.
std::span<const CollectorOption> collectorOptions() {
  return kOptions;
}

// A linear, case-sensitive search that returns the first exact match, so duplicate names would
// hide later entries. "config" is not in the table, which is why parseCollectorOptions tests for
// it separately.
const CollectorOption* findCollectorOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace netcheck
