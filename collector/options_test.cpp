#include "collector/options.h"

#include <gtest/gtest.h>

#include <map>

#include "collector/http/rate_limiter.h"

namespace netcheck {
namespace {

std::variant<CollectorOptions, OptionsExit> parse(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return parseCollectorOptions(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(CollectorOptions, DefaultsFlagsAndEnvironment) {
  auto defaults = std::get<CollectorOptions>(parse({}));
  EXPECT_EQ(defaults.db, "sqlite:./netcheck.db");
  EXPECT_EQ(defaults.listenPort, 8443);
  EXPECT_EQ(defaults.rateLimit, 120U);
  EXPECT_EQ(defaults.queueMemoryMiB, 64U);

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
  ASSERT_EQ(o.trustedProxies.size(), 2U);
  EXPECT_EQ(o.rateLimit, 0U);

  auto fromEnv = std::get<CollectorOptions>(
      parse({}, {{"NETCHECK_COLLECTOR_TRUSTED_PROXY", "10.0.0.0/8, 172.16.0.0/12"},
                 {"NETCHECK_COLLECTOR_TLS_CERT", "c.pem"},
                 {"NETCHECK_COLLECTOR_TLS_KEY", "k.pem"},
                 {"NETCHECK_COLLECTOR_LISTEN", "127.0.0.1:0"}}));
  EXPECT_EQ(fromEnv.trustedProxies.size(), 2U);
  EXPECT_EQ(fromEnv.tlsCert, "c.pem");
  EXPECT_EQ(fromEnv.listenPort, 0);

  EXPECT_EQ(std::get<CollectorOptions>(parse({"--queue-memory", "8"})).queueMemoryMiB, 8U);
  EXPECT_EQ(std::get<CollectorOptions>(parse({}, {{"NETCHECK_COLLECTOR_QUEUE_MEMORY", "256"}}))
                .queueMemoryMiB,
            256U);
  EXPECT_EQ(std::get<OptionsExit>(parse({"--queue-memory", "0"})).status, 2);
  EXPECT_EQ(std::get<OptionsExit>(parse({"--queue-memory", "64M"})).status, 2);
}

TEST(CollectorOptions, DashboardFlags) {
  auto defaults = std::get<CollectorOptions>(parse({}));
  EXPECT_EQ(defaults.adminPasswordFile, "");
  EXPECT_EQ(defaults.sessionTimeoutMinutes, 30U);
  auto o = std::get<CollectorOptions>(parse({"--admin-password-file", "/etc/netcheck/admin"},
                                            {{"NETCHECK_COLLECTOR_SESSION_TIMEOUT", "90"}}));
  EXPECT_EQ(o.adminPasswordFile, "/etc/netcheck/admin");
  EXPECT_EQ(o.sessionTimeoutMinutes, 90U);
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
    const auto refused = parse({std::string("--timezone=") + name});
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(refused)) << name;
    EXPECT_EQ(std::get<OptionsExit>(refused).status, 2) << name;
  }
}

TEST(CollectorOptions, ConnectionLimitFlags) {
  auto defaults = std::get<CollectorOptions>(parse({}));
  EXPECT_EQ(defaults.maxConnections, 4000U);
  EXPECT_EQ(defaults.maxConnectionsPerAddress, 64U);
  auto o = std::get<CollectorOptions>(parse(
      {"--max-connections", "10000"}, {{"NETCHECK_COLLECTOR_MAX_CONNECTIONS_PER_ADDRESS", "500"}}));
  EXPECT_EQ(o.maxConnections, 10000U);
  EXPECT_EQ(o.maxConnectionsPerAddress, 500U);
  EXPECT_EQ(defaults.headTimeoutSeconds, 10U);
  EXPECT_EQ(defaults.bodyTimeoutSeconds, 30U);
  auto timeouts = std::get<CollectorOptions>(parse({"--head-timeout", "4", "--body-timeout=12"}));
  EXPECT_EQ(timeouts.headTimeoutSeconds, 4U);
  EXPECT_EQ(timeouts.bodyTimeoutSeconds, 12U);
  EXPECT_EQ(std::get<OptionsExit>(parse({"--head-timeout", "0"})).status, 2);
  EXPECT_EQ(std::get<OptionsExit>(parse({"--max-connections-per-address", "0"})).status, 2);
}

TEST(CollectorOptions, PublicUrl) {
  EXPECT_EQ(std::get<CollectorOptions>(parse({})).publicUrl, "");
  EXPECT_FALSE(servesHttps(std::get<CollectorOptions>(parse({}))));
  struct Case {
    const char* given;
    const char* kept;  // nullptr: refused
  };
  for (const Case& c :
       {Case{"https://netcheck.example.edu.cn", "https://netcheck.example.edu.cn"},
        Case{"HTTPS://NetCheck.Example.edu.cn//", "https://netcheck.example.edu.cn"},
        Case{"https://netcheck.example.edu.cn:8443/", "https://netcheck.example.edu.cn:8443"},
        Case{"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
        Case{"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
        Case{"netcheck.example.edu.cn", nullptr}, Case{"ftp://netcheck.example.edu.cn", nullptr},
        Case{"https://", nullptr}, Case{"https://host/path", nullptr},
        Case{"https://user@host", nullptr}, Case{"https://host:0", nullptr},
        Case{"https://host:99999", nullptr}, Case{"https://host:", nullptr},
        Case{"https://[2001:db8::1", nullptr}, Case{"https://host?x=1", nullptr}}) {
    const auto parsed = parse({"--public-url", c.given});
    if (c.kept == nullptr) {
      ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed)) << c.given;
      EXPECT_EQ(std::get<OptionsExit>(parsed).status, 2) << c.given;
    } else {
      ASSERT_TRUE(std::holds_alternative<CollectorOptions>(parsed)) << c.given;
      EXPECT_EQ(std::get<CollectorOptions>(parsed).publicUrl, c.kept) << c.given;
    }
  }
  const auto fromEnv = std::get<CollectorOptions>(
      parse({}, {{"NETCHECK_COLLECTOR_PUBLIC_URL", "https://netcheck.example.edu.cn/"}}));
  EXPECT_EQ(fromEnv.publicUrl, "https://netcheck.example.edu.cn");
  EXPECT_TRUE(servesHttps(fromEnv));
  EXPECT_FALSE(servesHttps(std::get<CollectorOptions>(parse({"--public-url", "http://a.b"}))));
}

TEST(CollectorOptions, HelpVersionAndMistakes) {
  EXPECT_EQ(std::get<OptionsExit>(parse({"--help"})).status, 0);
  EXPECT_NE(std::get<OptionsExit>(parse({"--version"})).text.find("netcheck-collector "),
            std::string::npos);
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
  EXPECT_EQ(std::get<OptionsExit>(parse({}, {{"NETCHECK_COLLECTOR_WORKERS", "many"}})).status, 2);
}

TEST(RateLimiter, AllowsABurstPerAddressThenRefills) {
  RateLimiter limiter(3);
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allow("198.51.100.1", t0));
  }
  EXPECT_FALSE(limiter.allow("198.51.100.1", t0));
  EXPECT_TRUE(limiter.allow("198.51.100.2", t0));  // another address has its own bucket
  EXPECT_TRUE(limiter.allow("198.51.100.1", t0 + std::chrono::seconds(21)));  // one token back
  EXPECT_FALSE(limiter.allow("198.51.100.1", t0 + std::chrono::seconds(21)));

  RateLimiter off(0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(off.allow("198.51.100.1", t0));
  }
}

}  // namespace
}  // namespace netcheck
