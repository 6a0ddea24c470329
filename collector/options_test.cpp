/*
 * Tests parseCollectorOptions through a local parse wrapper that hands it a map in place of the
 * process environment, so each case sets its own flags and variables. Each test inspects the
 * returned variant: CollectorOptions holds the accepted values, and OptionsExit holds a text and a
 * status, 0 for --help and 2 for a refused value. The config-file tests write collector.conf into
 * a temporary folder. They take the list of options from the collectorUsage text, so every option
 * the help names must be readable from a file and must appear in the packaged file. The last test
 * drives RateLimiter's per-address buckets directly.
 */
#include "collector/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "collector/http/rate_limiter.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// The map becomes the getenv callback: a name missing from the map reads as unset (nullopt), and
// the default {} means no variable is set at all.
std::variant<CollectorOptions, OptionsExit> parse(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return parseCollectorOptions(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(CollectorOptions, DefaultsFlagsAndEnvironment) {
  // With no flags and no environment every field keeps its built-in default, and later tests
  // compare against these values.
  auto defaults = std::get<CollectorOptions>(parse({}));
  EXPECT_EQ(defaults.db, "sqlite:./netcheck.db");
  EXPECT_EQ(defaults.listenPort, 8443);
  EXPECT_EQ(defaults.rateLimit, 120U);
  EXPECT_EQ(defaults.queueMemoryMiB, 64U);

  // Mixes both sources: --db is given on the command line and in the environment, --workers only
  // in the environment, and --trusted-proxy twice on the command line plus once in the
  // environment.
  auto o = std::get<CollectorOptions>(
      parse({"--listen", "[::1]:9000", "--db=postgresql://c@db/netcheck", "--trusted-proxy",
             "10.0.0.0/8", "--trusted-proxy=::1", "--rate-limit", "0"},
            {{"NETCHECK_COLLECTOR_DB", "sqlite:/env.db"},
             {"NETCHECK_COLLECTOR_WORKERS", "7"},
             {"NETCHECK_COLLECTOR_TRUSTED_PROXY", "192.168.0.0/16"}}));
  EXPECT_EQ(o.listenHost, "::1");
  EXPECT_EQ(o.listenPort, 9000);
  EXPECT_EQ(o.db, "postgresql://c@db/netcheck");  // the command line wins
  EXPECT_EQ(o.workers, 7U);                       // from the environment
  // Two proxies, not three: the two command-line ranges replace the environment's list rather than
  // being added to it.
  ASSERT_EQ(o.trustedProxies.size(), 2U);
  // A rate limit of 0 is accepted; the RateLimiter test below shows that a limiter built with 0
  // lets every request through.
  EXPECT_EQ(o.rateLimit, 0U);

  auto fromEnv = std::get<CollectorOptions>(
      parse({}, {{"NETCHECK_COLLECTOR_TRUSTED_PROXY", "10.0.0.0/8, 172.16.0.0/12"},
                 {"NETCHECK_COLLECTOR_TLS_CERT", "c.pem"},
                 {"NETCHECK_COLLECTOR_TLS_KEY", "k.pem"},
                 {"NETCHECK_COLLECTOR_LISTEN", "127.0.0.1:0"}}));
  EXPECT_EQ(fromEnv.trustedProxies.size(), 2U);
  EXPECT_EQ(fromEnv.tlsCert, "c.pem");
  // Port 0 is accepted for --listen, although --public-url refuses ":0" further down.
  EXPECT_EQ(fromEnv.listenPort, 0);

  EXPECT_EQ(std::get<CollectorOptions>(parse({"--queue-memory", "8"})).queueMemoryMiB, 8U);
  EXPECT_EQ(std::get<CollectorOptions>(parse({}, {{"NETCHECK_COLLECTOR_QUEUE_MEMORY", "256"}}))
                .queueMemoryMiB,
            256U);
  // Queue memory must be a positive whole number of MiB, so both 0 and the suffixed "64M" fail
  // with status 2, while --min-free-disk does take suffixes.
  EXPECT_EQ(std::get<OptionsExit>(parse({"--queue-memory", "0"})).status, 2);
  EXPECT_EQ(std::get<OptionsExit>(parse({"--queue-memory", "64M"})).status, 2);
}

TEST(CollectorOptions, DashboardFlags) {
  auto defaults = std::get<CollectorOptions>(parse({}));
  // Without --admin-password-file the field stays empty, so the parser supplies no path of its
  // own.
  EXPECT_EQ(defaults.adminPasswordFile, "");
  EXPECT_EQ(defaults.sessionTimeoutMinutes, 30U);
  auto o = std::get<CollectorOptions>(parse({"--admin-password-file", "/etc/netcheck/admin"},
                                            {{"NETCHECK_COLLECTOR_SESSION_TIMEOUT", "90"}}));
  EXPECT_EQ(o.adminPasswordFile, "/etc/netcheck/admin");
  EXPECT_EQ(o.sessionTimeoutMinutes, 90U);
  // A zero session timeout is refused like any other bad value.
  EXPECT_EQ(std::get<OptionsExit>(parse({"--session-timeout", "0"})).status, 2);

  EXPECT_EQ(defaults.timeZone, "");  // China Standard Time
  EXPECT_EQ(std::get<CollectorOptions>(parse({"--timezone", "Europe/Berlin"})).timeZone,
            "Europe/Berlin");
  EXPECT_EQ(
      std::get<CollectorOptions>(parse({}, {{"NETCHECK_COLLECTOR_TIMEZONE", "UTC"}})).timeZone,
      "UTC");
  // Names that could leave the zone folder are refused like any bad value.
  for (const char* name :
       {"../../etc/passwd", "/etc/localtime", "Asia/../UTC", "Asia/Shang hai", "", "UTC\n"}) {
    // Each name is passed in the --NAME=VALUE form. The list covers upward steps, an absolute
    // path, ".." inside a name, an embedded space, the empty value and a trailing newline.
    const auto refused = parse({std::string("--timezone=") + name});
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(refused)) << name;
    EXPECT_EQ(std::get<OptionsExit>(refused).status, 2) << name;
  }
}

TEST(CollectorOptions, ConnectionLimitFlags) {
  auto defaults = std::get<CollectorOptions>(parse({}));
  EXPECT_EQ(defaults.maxConnections, 4000U);
  EXPECT_EQ(defaults.maxConnectionsPerAddress, 64U);
  // A flag for one option and a variable for another combine into one result.
  auto o = std::get<CollectorOptions>(parse(
      {"--max-connections", "10000"}, {{"NETCHECK_COLLECTOR_MAX_CONNECTIONS_PER_ADDRESS", "500"}}));
  EXPECT_EQ(o.maxConnections, 10000U);
  EXPECT_EQ(o.maxConnectionsPerAddress, 500U);
  EXPECT_EQ(defaults.headTimeoutSeconds, 10U);
  EXPECT_EQ(defaults.bodyTimeoutSeconds, 30U);
  auto timeouts = std::get<CollectorOptions>(parse({"--head-timeout", "4", "--body-timeout=12"}));
  EXPECT_EQ(timeouts.headTimeoutSeconds, 4U);
  EXPECT_EQ(timeouts.bodyTimeoutSeconds, 12U);
  // A zero head timeout and a zero per-address connection limit are both refused with status 2.
  EXPECT_EQ(std::get<OptionsExit>(parse({"--head-timeout", "0"})).status, 2);
  EXPECT_EQ(std::get<OptionsExit>(parse({"--max-connections-per-address", "0"})).status, 2);
}

TEST(CollectorOptions, KeepDaysIsZeroOrAWholeNumberOfDaysWithinTheStoredTimes) {
  EXPECT_EQ(std::get<CollectorOptions>(parse({})).keepDays, 0U);  // keep every report
  EXPECT_EQ(std::get<CollectorOptions>(parse({"--keep-days", "0"})).keepDays, 0U);
  EXPECT_EQ(std::get<CollectorOptions>(parse({"--keep-days=365"})).keepDays, 365U);
  EXPECT_EQ(
      std::get<CollectorOptions>(parse({}, {{"NETCHECK_COLLECTOR_KEEP_DAYS", "30"}})).keepDays,
      30U);
  // 10000 is accepted. The loop below shows 10001 is refused, as are a sign, a fraction, the empty
  // value, a unit suffix and 99999999999, which is beyond 32 bits.
  EXPECT_EQ(std::get<CollectorOptions>(parse({"--keep-days", "10000"})).keepDays, 10000U);
  for (const char* bad : {"10001", "-1", "1.5", "", "30d", "99999999999"}) {
    const auto refused = parse({std::string("--keep-days=") + bad});
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(refused)) << bad;
    EXPECT_EQ(std::get<OptionsExit>(refused).status, 2) << bad;
  }
}

TEST(CollectorOptions, DownloadFlags) {
  auto o = std::get<CollectorOptions>(
      parse({"--downloads", "/srv/release", "--public-url", "HTTPS://NetCheck.Example.edu.cn//"}));
  EXPECT_EQ(o.downloads, "/srv/release");
  EXPECT_EQ(o.publicUrl, "https://netcheck.example.edu.cn");
  auto fromEnv = std::get<CollectorOptions>(
      parse({}, {{"NETCHECK_COLLECTOR_DOWNLOADS", "/srv/r"},
                 {"NETCHECK_COLLECTOR_PUBLIC_URL", "https://10.0.0.1:8443/"}}));
  EXPECT_EQ(fromEnv.downloads, "/srv/r");
  EXPECT_EQ(fromEnv.publicUrl, "https://10.0.0.1:8443");
  // --public-url alone is allowed (no page yet); --downloads alone cannot make its lines.
  EXPECT_TRUE(std::holds_alternative<CollectorOptions>(parse({"--public-url", "https://a.b"})));
  // Without --public-url the downloads feature has no base to build its lines from, so the refusal
  // message names both flags.
  const auto alone = std::get<OptionsExit>(parse({"--downloads", "/srv/release"}));
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.text.find("--downloads needs --public-url"), std::string::npos);
  // Plain http is refused; only https is taken.
  const auto refused = std::get<OptionsExit>(parse({"--public-url", "http://a.b"}));
  EXPECT_NE(refused.text.find("--public-url wants https://host"), std::string::npos);
}

TEST(CollectorOptions, ContactIsOneLineOfText) {
  // Only the outer spaces are trimmed; angle brackets, the ampersand, quotes and non-ASCII text
  // are kept as given.
  EXPECT_EQ(std::get<CollectorOptions>(parse({"--contact", " 王老师 <0571> & \"群\" "})).contact,
            "王老师 <0571> & \"群\"");
  EXPECT_EQ(std::get<CollectorOptions>(parse({})).contact, "");
  // Refused: a newline, bytes that are not valid UTF-8, spaces only, 201 characters, and an escape
  // sequence.
  for (const std::string& bad : {std::string("a\nb"), std::string("\xff\xfe"), std::string("  "),
                                 std::string(201, 'x'), std::string("a\x1b[31m")}) {
    const auto refused = parse({"--contact", bad});
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(refused)) << bad;
    EXPECT_EQ(std::get<OptionsExit>(refused).status, 2);
  }
}

TEST(CollectorOptions, PublicUrl) {
  EXPECT_EQ(std::get<CollectorOptions>(parse({})).publicUrl, "");
  // With no --public-url and the default listen settings, servesHttps reports false.
  EXPECT_FALSE(servesHttps(std::get<CollectorOptions>(parse({}))));
  struct Case {
    const char* given;
    const char* kept;  // nullptr: refused
  };
  // Accepted URLs keep their port and IPv6 brackets. Any path, user part, query, port of 0 or
  // above 65535, empty port, unclosed bracket, missing host or other scheme is refused.
  for (const Case& c :
       {Case{"https://netcheck.example.edu.cn", "https://netcheck.example.edu.cn"},
        Case{"HTTPS://NetCheck.Example.edu.cn//", "https://netcheck.example.edu.cn"},
        Case{"https://netcheck.example.edu.cn:8443/", "https://netcheck.example.edu.cn:8443"},
        Case{"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
        Case{"http://10.0.0.5:8080", nullptr}, Case{"netcheck.example.edu.cn", nullptr},
        Case{"ftp://netcheck.example.edu.cn", nullptr}, Case{"https://", nullptr},
        Case{"https://host/path", nullptr}, Case{"https://user@host", nullptr},
        Case{"https://host:0", nullptr}, Case{"https://host:99999", nullptr},
        Case{"https://host:", nullptr}, Case{"https://[2001:db8::1", nullptr},
        Case{"https://host?x=1", nullptr}}) {
    const auto parsed = parse({"--public-url", c.given});
    if (c.kept == nullptr) {
      ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed)) << c.given;
      EXPECT_EQ(std::get<OptionsExit>(parsed).status, 2) << c.given;
    } else {
      ASSERT_TRUE(std::holds_alternative<CollectorOptions>(parsed)) << c.given;
      EXPECT_EQ(std::get<CollectorOptions>(parsed).publicUrl, c.kept) << c.given;
    }
  }
  // The value from the environment is normalised the same way, and once it is https, servesHttps
  // reports true.
  const auto fromEnv = std::get<CollectorOptions>(
      parse({}, {{"NETCHECK_COLLECTOR_PUBLIC_URL", "https://netcheck.example.edu.cn/"}}));
  EXPECT_EQ(fromEnv.publicUrl, "https://netcheck.example.edu.cn");
  EXPECT_TRUE(servesHttps(fromEnv));
}

TEST(CollectorOptions, HelpVersionAndMistakes) {
  // --help is not a run: it returns an OptionsExit with status 0 rather than options.
  EXPECT_EQ(std::get<OptionsExit>(parse({"--help"})).status, 0);
  EXPECT_NE(std::get<OptionsExit>(parse({"--version"})).text.find("netcheck-collector "),
            std::string::npos);
  // Each entry fails differently: an unknown flag, a missing value, no host part, a non-numeric
  // port, zero workers, a negative rate, a certificate without its key, an IPv4 prefix above 32,
  // and a bare word.
  const std::vector<std::vector<std::string>> bad = {{"--nope"},
                                                     {"--listen"},
                                                     {"--listen", "8443"},
                                                     {"--listen", ":x"},
                                                     {"--workers", "0"},
                                                     {"--rate-limit", "-1"},
                                                     {"--tls-cert", "c"},
                                                     {"--trusted-proxy", "10.0.0.0/40"},
                                                     {"stray"}};
  for (const auto& args : bad) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(result)) << args[0];
    EXPECT_EQ(std::get<OptionsExit>(result).status, 2) << args[0];
  }
  // A bad value from the environment is refused like one from the command line.
  EXPECT_EQ(std::get<OptionsExit>(parse({}, {{"NETCHECK_COLLECTOR_WORKERS", "many"}})).status, 2);
}

// A proxy range that holds every client would make each client's X-Forwarded-For believed.
TEST(CollectorOptions, ATrustedProxyRangeOfEveryAddressIsRefused) {
  // Each range holds every IPv4 or IPv6 client. ::/8 qualifies because IPv4-mapped addresses
  // (::ffff:a.b.c.d) start with zero bits. The leading space is trimmed before the check, not
  // refused as a syntax error.
  for (const std::string range : {"0.0.0.0/0", "::/0", "::/8", "::ffff:0.0.0.0/96", " 0.0.0.0/0"}) {
    const auto result = parse({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", range});
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(result)) << range;
    const auto& exit = std::get<OptionsExit>(result);
    EXPECT_EQ(exit.status, 2) << range;
    EXPECT_NE(exit.text.find("every client"), std::string::npos) << exit.text;
  }
  // Wide ranges that leave clients out are still a proxy network's own choice.
  for (const std::string range : {"0.0.0.0/1", "128.0.0.0/1", "2000::/3", "::ffff:10.0.0.0/104"}) {
    const auto result = parse({"--trusted-proxy", range});
    ASSERT_TRUE(std::holds_alternative<CollectorOptions>(result)) << range;
    EXPECT_EQ(std::get<CollectorOptions>(result).trustedProxies.size(), 1U) << range;
  }
}

// Every write overwrites the same collector.conf in a fresh temporary folder, and it returns the
// path to pass to --config.
class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const std::string path = dir_.path() + "/collector.conf";
    // Binary mode writes "\n" unchanged, so the parser's line numbers match the text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(ConfigFile, EveryOptionIsReadAndTheEnvironmentAndCommandLineOverrideIt) {
  // One value for every option, taken from the help text, so that an option added later without
  // being readable from the file fails here.
  const std::map<std::string, std::string> values = {
      {"listen", "127.0.0.1:9443"},
      {"tls-cert", "/etc/c.pem"},
      {"tls-key", "/etc/k.pem"},
      {"db", "sqlite:/var/lib/x.db"},
      {"trusted-proxy", "10.0.0.0/8"},
      {"rate-limit", "7"},
      {"daily-quota", "40"},
      {"daily-quota-48", "300"},
      {"quota-exempt", "198.51.100.0/24"},
      {"carrier-ranges", "/etc/r.txt"},
      {"workers", "3"},
      {"read-timeout", "4"},
      {"head-timeout", "12"},
      {"body-timeout", "5"},
      {"max-connections", "6"},
      {"max-connections-per-address", "2"},
      {"queue-memory", "9"},
      {"min-free-disk", "500M"},
      {"keep-days", "90"},
      {"admin-password-file", "/etc/pw"},
      {"session-timeout", "11"},
      {"timezone", "UTC"},
      {"downloads", "/srv/release"},
      {"contact", "区教育信息中心 王老师"},
      {"public-url", "https://netcheck.example.edu.cn"}};
  // The leading comment and blank line check that both are skipped while lines are still counted.
  std::string text = "# comment\n\n";
  const std::string usage = collectorUsage();
  // Each help line for an option starts with "\n  --". The name runs from 5 characters past that
  // match up to the next space or newline.
  for (std::size_t at = usage.find("\n  --"); at != std::string::npos;
       at = usage.find("\n  --", at + 1)) {
    const auto nameEnd = usage.find_first_of(" \n", at + 5);
    const std::string name = usage.substr(at + 5, nameEnd - at - 5);
    // help, version and config are not settings a file can hold; the file is refused if it names
    // config.
    if (name == "help" || name == "version" || name == "config") {
      continue;
    }
    ASSERT_TRUE(values.count(name)) << "no test value for --" << name;
    // Spaces are padded around the name, the "=" and the value to check that the parser trims
    // them.
    text += "  " + name + " =  " + values.at(name) + "  \n";
  }
  // Repeatable options add up across lines: this makes two trusted proxies and two exempt ranges,
  // whereas a repeated db is an error.
  text += "trusted-proxy = 192.168.0.0/16\n";  // repeatable
  text += "quota-exempt = 2001:db8::/32\n";

  const auto o = std::get<CollectorOptions>(parse({"--config", write(text)}));
  EXPECT_EQ(o.listenPort, 9443);
  EXPECT_EQ(o.tlsCert, "/etc/c.pem");
  EXPECT_EQ(o.db, "sqlite:/var/lib/x.db");
  EXPECT_EQ(o.trustedProxies.size(), 2U);
  EXPECT_EQ(o.rateLimit, 7U);
  EXPECT_EQ(o.dailyQuota, 40U);
  EXPECT_EQ(o.dailyQuotaWide, 300U);
  EXPECT_EQ(o.quotaExempt.size(), 2U);
  EXPECT_EQ(o.workers, 3U);
  EXPECT_EQ(o.readTimeoutSeconds, 4U);
  EXPECT_EQ(o.headTimeoutSeconds, 12U);
  EXPECT_EQ(o.bodyTimeoutSeconds, 5U);
  EXPECT_EQ(o.maxConnections, 6U);
  EXPECT_EQ(o.maxConnectionsPerAddress, 2U);
  EXPECT_EQ(o.queueMemoryMiB, 9U);
  // 500M is 500 × 2^20 = 524288000 bytes.
  EXPECT_EQ(o.minFreeDiskBytes, 500U << 20);
  EXPECT_EQ(o.keepDays, 90U);
  EXPECT_EQ(o.adminPasswordFile, "/etc/pw");
  EXPECT_EQ(o.sessionTimeoutMinutes, 11U);
  EXPECT_EQ(o.timeZone, "UTC");
  EXPECT_EQ(o.downloads, "/srv/release");
  EXPECT_EQ(o.contact, "区教育信息中心 王老师");
  EXPECT_EQ(o.publicUrl, "https://netcheck.example.edu.cn");

  // The file comes through NETCHECK_COLLECTOR_CONFIG. The environment's db beats the file, the
  // command line's workers=8 beats both the environment's 5 and the file's 3, and the file's
  // rate-limit remains.
  const auto overridden = std::get<CollectorOptions>(
      parse({"--workers=8"}, {{"NETCHECK_COLLECTOR_CONFIG", write(text)},
                              {"NETCHECK_COLLECTOR_DB", "sqlite:/env.db"},
                              {"NETCHECK_COLLECTOR_WORKERS", "5"}}));
  EXPECT_EQ(overridden.db, "sqlite:/env.db");
  EXPECT_EQ(overridden.workers, 8U);
  EXPECT_EQ(overridden.rateLimit, 7U);
}

TEST_F(ConfigFile, AMistakeStopsTheStartNamingFileLineAndOption) {
  struct Case {
    const char* text;
    const char* expected;  // in the message, after the file's name
  };
  // Each message starts with the file's path, then ":LINE: ". Lines are counted from 1, blank and
  // comment lines included.
  const Case cases[] = {
      {"db = sqlite:a.db\nlisten = 1.2.3.4\n", ":2: --listen wants ADDR:PORT"},
      {"# x\nworkers = many\n", ":2: --workers wants a whole number"},
      {"\n\nsesion-timeout = 5\n", ":3: unknown option 'sesion-timeout'"},
      {"db = sqlite:a.db\ndb = sqlite:b.db\n", ":2: option 'db' is already set on line 1"},
      {"rate-limit 5\n", ":1: expected 'option = value'"},
      {"config = /etc/other.conf\n", ":1: unknown option 'config'"},
      {"trusted-proxy = 10.0.0.0/8\ntrusted-proxy = nowhere\n", ":2: --trusted-proxy wants"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.text);
    const auto result = parse({"--config", path});
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(result)) << c.text;
    const auto& exit = std::get<OptionsExit>(result);
    EXPECT_EQ(exit.status, 2) << c.text;
    EXPECT_NE(exit.text.find(path + c.expected), std::string::npos) << exit.text;
  }
  // A --config path that does not exist stops the start too.
  const auto missing = parse({"--config", dir_.path() + "/none.conf"});
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(missing));
  EXPECT_EQ(std::get<OptionsExit>(missing).status, 2);
}

// The file the package installs names every option, commented out, at its real default.
TEST_F(ConfigFile, ThePackagedFileNamesEveryOptionAtItsDefault) {
  std::ifstream packaged(NETCHECK_PACKAGED_CONFIG);
  ASSERT_TRUE(packaged) << NETCHECK_PACKAGED_CONFIG;
  std::string uncommented;
  std::map<std::string, std::string> shown;
  for (std::string line; std::getline(packaged, line);) {
    // "# name = default", "# name =" (no default) or, for what the service sets, "name = value"
    const bool commented = line.starts_with("# ");
    const std::string setting = commented ? line.substr(2) : line;
    const auto eq = setting.find(" =");
    // Skipped lines: those without " =", prose whose first space comes before " =", and "#" lines
    // not followed by a space. For example, "# db = x" gives setting "db = x", with eq and the
    // first space both at 2, so it is kept.
    if (eq == std::string::npos || setting.find(' ') != eq || (!commented && line[0] == '#')) {
      continue;
    }
    const std::string name = setting.substr(0, eq);
    // eq + 3 skips " = "; for "name =" the setting ends at eq + 2, so the value is empty.
    const std::string value = eq + 3 <= setting.size() ? setting.substr(eq + 3) : "";
    shown[name] = value;
    // Only the commented defaults are gathered. Parsing them back must give the built-in defaults,
    // which checks that the file's documented values are the real ones.
    if (commented && !value.empty()) {
      uncommented += setting + "\n";  // every default given explicitly
    }
  }
  const std::string usage = collectorUsage();
  for (std::size_t at = usage.find("\n  --"); at != std::string::npos;
       at = usage.find("\n  --", at + 1)) {
    const std::string name = usage.substr(at + 5, usage.find_first_of(" \n", at + 5) - at - 5);
    if (name != "help" && name != "version" && name != "config") {
      EXPECT_TRUE(shown.count(name)) << "the packaged configuration does not name " << name;
    }
  }
  // The packaged db differs from the built-in "sqlite:./netcheck.db".
  EXPECT_EQ(shown["db"], "sqlite:/var/lib/netcheck/netcheck.db");

  const auto defaults = std::get<CollectorOptions>(parse({}));
  const auto result = parse({"--config", write(uncommented)});
  ASSERT_TRUE(std::holds_alternative<CollectorOptions>(result))
      << std::get<OptionsExit>(result).text;
  const auto& o = std::get<CollectorOptions>(result);
  EXPECT_EQ(o.listenHost, defaults.listenHost);
  EXPECT_EQ(o.listenPort, defaults.listenPort);
  EXPECT_EQ(o.rateLimit, defaults.rateLimit);
  EXPECT_EQ(o.dailyQuota, defaults.dailyQuota);
  EXPECT_EQ(o.workers, defaults.workers);
  EXPECT_EQ(o.maxConnections, defaults.maxConnections);
  EXPECT_EQ(o.maxConnectionsPerAddress, defaults.maxConnectionsPerAddress);
  EXPECT_EQ(o.readTimeoutSeconds, defaults.readTimeoutSeconds);
  EXPECT_EQ(o.headTimeoutSeconds, defaults.headTimeoutSeconds);
  EXPECT_EQ(o.bodyTimeoutSeconds, defaults.bodyTimeoutSeconds);
  EXPECT_EQ(o.queueMemoryMiB, defaults.queueMemoryMiB);
  EXPECT_EQ(o.sessionTimeoutMinutes, defaults.sessionTimeoutMinutes);
  EXPECT_EQ(o.minFreeDiskBytes, defaults.minFreeDiskBytes);
}

TEST(CollectorOptions, MinFreeDiskTakesASize) {
  // 1U << 30 is 1073741824 bytes. The suffixes K, M and G below are powers of 1024.
  EXPECT_EQ(std::get<CollectorOptions>(parse({})).minFreeDiskBytes, 1U << 30);
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"0", 0}, {"4096", 4096}, {"64K", 64U << 10}, {"500M", 500U << 20}, {"2G", 2ULL << 30}};
  for (const auto& [text, bytes] : sizes) {
    EXPECT_EQ(std::get<CollectorOptions>(parse({"--min-free-disk", text})).minFreeDiskBytes, bytes)
        << text;
  }
  // Refused: an empty value, a unit with no number, the unknown unit T, a fraction, a sign, a
  // product that overflows 64 bits, and a space before the unit.
  for (const char* bad : {"", "G", "1T", "1.5G", "-1", "99999999999G", "1 G"}) {
    EXPECT_EQ(std::get<OptionsExit>(parse({"--min-free-disk", bad})).status, 2) << bad;
  }
}

TEST(RateLimiter, AllowsABurstPerAddressThenRefills) {
  // The limiter allows three requests in a row for one address at the same instant, then refuses
  // the fourth.
  RateLimiter limiter(3);
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allow("198.51.100.1", t0));
  }
  EXPECT_FALSE(limiter.allow("198.51.100.1", t0));
  EXPECT_TRUE(limiter.allow("198.51.100.2", t0));  // another address has its own bucket
  // After 21 seconds exactly one request passes again, and the next one at that same moment is
  // refused.
  EXPECT_TRUE(limiter.allow("198.51.100.1", t0 + std::chrono::seconds(21)));  // one token back
  EXPECT_FALSE(limiter.allow("198.51.100.1", t0 + std::chrono::seconds(21)));

  // A limit of 0 turns the limiter off, which is why --rate-limit 0 is accepted.
  RateLimiter off(0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(off.allow("198.51.100.1", t0));
  }
}

}  // namespace
}  // namespace netcheck
