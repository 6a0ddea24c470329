#include "agent/collection_client/proxy.h"

#include <gtest/gtest.h>

#include "agent/collection_client/public_ip.h"
#include "agent/collection_client/submit.h"
#include "testing/collection_client/server_client_test.h"
#include "testing/tls/tcp_peers.h"

namespace netcheck {
namespace {

struct ChoiceCase {
  const char* scheme;
  const char* host;
  const char* port;
  const char* noProxy;
  const char* expected;
};

TEST(ChooseProxy, Table) {
  const ProxyEnvironment base{"http://secure.proxy:3128", "plain.proxy:8080", ""};
  const ChoiceCase cases[] = {
      {"https", "collector.example", "443", "", "http://secure.proxy:3128"},
      {"http", "collector.example", "80", "", "http://plain.proxy:8080"},  // scheme added
      {"https", "collector.example", "443", "*", ""},
      {"https", "collector.example", "443", "collector.example", ""},
      {"https", "collector.example", "443", " other.example , COLLECTOR.example ", ""},
      {"https", "a.collector.example", "443", "collector.example", ""},
      {"https", "xcollector.example", "443", "collector.example", "http://secure.proxy:3128"},
      {"https", "collector.example", "443", ".collector.example", "http://secure.proxy:3128"},
      {"https", "a.collector.example", "443", ".collector.example", ""},
      {"https", "a.collector.example", "443", "*.collector.example", ""},
      {"https", "collector.example", "443", "collector.example:8443", "http://secure.proxy:3128"},
      {"https", "collector.example", "8443", "collector.example:8443", ""},
      {"https", "10.1.2.3", "443", "10.1.2.3", ""},
      {"https", "10.1.2.3", "443", "10.0.0.0/8", ""},
      {"https", "11.1.2.3", "443", "10.0.0.0/8", "http://secure.proxy:3128"},
      {"https", "2001:db8::5", "443", "2001:db8::/32", ""},
      {"https", "2001:db8::5", "443", "[2001:db8::5]:443", ""},
      {"https", "2001:db8::5", "443", "2001:db8::6", "http://secure.proxy:3128"},
      {"https", "127.0.0.1", "443", "", "http://secure.proxy:3128"},  // loopback is not special
      {"ftp", "collector.example", "21", "", ""},
  };
  for (const auto& c : cases) {
    ProxyEnvironment environment = base;
    environment.noProxy = c.noProxy;
    EXPECT_EQ(chooseProxy(c.scheme, c.host, c.port, environment), c.expected)
        << c.scheme << "://" << c.host << ":" << c.port << " NO_PROXY=" << c.noProxy;
  }
}

// Windows' Internet Options: the proxy list and bypass list as WinHTTP hands them over, and the
// proxy then chosen for https://HOST:443.
TEST(ProxiesFromSystemSettings, Table) {
  const struct {
    const char* proxyList;
    const char* bypassList;
    const char* host;
    const char* expected;
  } cases[] = {
      {"office.proxy:8080", "", "collector.example", "http://office.proxy:8080"},
      {"http=plain.proxy:80;https=secure.proxy:3128", "", "collector.example",
       "http://secure.proxy:3128"},
      {"http=plain.proxy:80 ftp=ftp.proxy:21", "", "collector.example", ""},  // no https entry
      {"HTTPS=secure.proxy:3128", "", "collector.example", "http://secure.proxy:3128"},
      {"office.proxy:8080", "*.example;10.*", "collector.example", ""},
      {"office.proxy:8080", "*.example;10.*", "10.1.2.3", ""},
      {"office.proxy:8080", "*.example;10.*", "110.1.2.3", "http://office.proxy:8080"},
      {"office.proxy:8080", "COLLECTOR.*", "collector.example", ""},
      {"office.proxy:8080", "*col*ex*", "collector.example", ""},
      {"office.proxy:8080", "<local>", "collector", ""},
      {"office.proxy:8080", "<local>", "collector.example", "http://office.proxy:8080"},
      {"office.proxy:8080", " <LOCAL> , intranet ", "intranet", ""},
      {"", "*", "collector.example", ""},
  };
  for (const auto& c : cases) {
    const ProxyEnvironment environment = proxiesFromSystemSettings(c.proxyList, c.bypassList);
    EXPECT_EQ(chooseProxy("https", c.host, "443", environment), c.expected)
        << c.proxyList << " / " << c.bypassList << " / " << c.host;
  }
  const ProxyEnvironment both = proxiesFromSystemSettings("http=plain.proxy:80;https=s:1", "");
  EXPECT_EQ(chooseProxy("http", "collector.example", "80", both), "http://plain.proxy:80");
}

TEST(ProxyEnvironment, UpperCaseFirstThenLowerCaseAndEmptyMeansUnset) {
  {
    const ScopedProxyEnvironment env({{"HTTPS_PROXY", "upper:1"},
                                      {"https_proxy", "lower:2"},
                                      {"http_proxy", "plain:3"},
                                      {"no_proxy", "x.example"}});
    const auto read = ProxyEnvironment::fromEnvironment();
    EXPECT_EQ(read.httpsProxy, "upper:1");
    EXPECT_EQ(read.httpProxy, "plain:3");
    EXPECT_EQ(read.noProxy, "x.example");
  }
  {
    const ScopedProxyEnvironment env(
        {{"HTTPS_PROXY", ""}, {"https_proxy", "lower:2"}, {"ALL_PROXY", "all:4"}});
    const auto read = ProxyEnvironment::fromEnvironment();
    EXPECT_EQ(read.httpsProxy, "lower:2");
    EXPECT_EQ(read.httpProxy, "");
  }
}

TEST(StripUserInfo, Table) {
  EXPECT_EQ(stripUserInfo("http://u:p@h:1/x"), "http://h:1/x");
  EXPECT_EQ(stripUserInfo("https://h/p@q"), "https://h/p@q");
  EXPECT_EQ(stripUserInfo("https://h"), "https://h");
}

// Both requests against the test server, with the proxy variables of the real environment.
TEST(ScrubProxyCredentials, RemovesOnlyTheCredentialsOfTheProxyAddress) {
  const struct {
    const char* proxy;
    const char* text;
    const char* scrubbed;
  } cases[] = {
      // Texts that stay whole, though they contain the user name or the password.
      {"http://a:b@proxy:3128", "Failed to connect to proxy port 3128", nullptr},
      {"http://a:b@proxy:3128", "Could not resolve proxy: proxy", nullptr},
      {"http://agent:hunter2@proxy", "agent hunter2 a:b agent:hunter2 (no at sign)", nullptr},
      {"http://proxy:3128", "http://x:y@proxy:3128", nullptr},  // no credentials of ours
      {"http://@proxy", "Failed @ proxy", nullptr},
      {"", "Failed", nullptr},
      // The user:password@ part, as written or percent-decoded, wherever it stands.
      {"http://a:b@proxy:3128", "Received HTTP code 407 from proxy http://a:b@proxy:3128",
       "Received HTTP code 407 from proxy http://proxy:3128"},
      {"http://agent:s3cr%40t@proxy", "x agent:s3cr%40t@proxy y agent:s3cr@t@proxy",
       "x proxy y proxy"},
      {"agent@proxy:8080", "via agent@proxy:8080", "via proxy:8080"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    scrubProxyCredentials(text, c.proxy);
    EXPECT_EQ(text, c.scrubbed != nullptr ? c.scrubbed : c.text) << c.proxy << " | " << c.text;
  }
}

class ProxyTest : public ServerClientTest {
 protected:
  ProxyTest() {
    options_.proxies.reset();
    reply("/api/ip", 200, R"({"ip":"198.51.100.23"})");
    reply("/api/client_submit", 200, "");
  }
  void runBoth() {
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(lookupPublicIP(options_), "198.51.100.23");
    StringOutput out;
    uploadReport(ClientData{}, options_, out);
    EXPECT_EQ(out.text(), "正在上报至服务器...\n上报成功！感谢您的配合。\n");
    EXPECT_EQ(server_.requests().size(), before + 2);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  testing::ConnectProxy proxy_;
};

TEST_F(ProxyTest, HttpsProxyCarriesBothRequests) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    const ScopedProxyEnvironment env({{name, proxy_.url()}});
    const std::size_t before = proxy_.requests().size();
    runBoth();
    const auto requests = proxy_.requests();
    // One tunnel for each request: nothing of the lookup outlives it.
    ASSERT_EQ(requests.size(), before + 2) << name;
    EXPECT_EQ(requests.back().requestLine, "CONNECT " + target() + " HTTP/1.1");
    EXPECT_EQ(requests.back().headers.count("proxy-authorization"), 0U);
  }
}

TEST_F(ProxyTest, NoProxyNamingTheHostBypassesIt) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy_.url()}, {name, "127.0.0.1"}});
    runBoth();
  }
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(ProxyTest, AllProxyAndHttpProxyAreNotUsedForHttps) {
  const ScopedProxyEnvironment env(
      {{"ALL_PROXY", proxy_.url()}, {"all_proxy", proxy_.url()}, {"HTTP_PROXY", proxy_.url()}});
  runBoth();
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(ProxyTest, CredentialsAreSentButNeverPrinted) {
  const ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy_.url("agent:s3cr%40t")}});
  runBoth();
  ASSERT_FALSE(proxy_.requests().empty());
  // "agent:s3cr@t" in Base64.
  EXPECT_EQ(proxy_.requests().back().headers.at("proxy-authorization"), "Basic YWdlbnQ6czNjckB0");

  proxy_.refuseWith(407);
  StringOutput out;
  uploadReport(ClientData{}, options_, out);
  EXPECT_NE(out.text().find("上报失败: 连接服务器错误 (Post \""), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("s3cr"), std::string::npos) << out.text();
}

TEST_F(ProxyTest, FailingProxyIsATransportFailure) {
  const testing::RefusedPort refused;
  const ScopedProxyEnvironment env(
      {{"HTTPS_PROXY", "http://agent:hunter2@127.0.0.1:" + std::to_string(refused.port())}});
  EXPECT_EQ(lookupPublicIP(options_), "");
  StringOutput out;
  uploadReport(ClientData{}, options_, out);
  const std::string prefix = "正在上报至服务器...\n上报失败: 连接服务器错误 (Post \"" +
                             server_.baseUrl() + "/api/client_submit\": ";
  EXPECT_EQ(out.text().substr(0, prefix.size()), prefix) << out.text();
  EXPECT_EQ(out.text().find("hunter2"), std::string::npos) << out.text();
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace netcheck
