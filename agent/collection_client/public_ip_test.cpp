#include "agent/collection_client/public_ip.h"

#include <gtest/gtest.h>

#include "testing/collection_client/server_client_test.h"
#include "testing/tls/tcp_peers.h"

namespace netcheck {
namespace {

using PublicIPTest = ServerClientTest;

TEST_F(PublicIPTest, TrailingSlashesOfTheBaseAddressAreAllRemoved) {
  reply("/api/ip", 200, R"({"ip":"203.0.113.9"})");
  const std::string base = options_.baseUrl;
  for (const char* slashes : {"", "/", "///"}) {
    options_.baseUrl = base + slashes;
    EXPECT_EQ(lookupPublicIP(options_), "203.0.113.9") << "slashes: " << slashes;
  }
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path, "/api/ip");
  }
}

TEST_F(PublicIPTest, SendsOnlyTheClientDefaultHeaders) {
  reply("/api/ip", 200, R"({"ip":"203.0.113.9"})");
  ASSERT_EQ(lookupPublicIP(options_), "203.0.113.9");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.version, "HTTP/1.1");
  std::multimap<std::string, std::string> expected = {
      {"host", "127.0.0.1:" + std::to_string(server_.port())},
      {"user-agent", "netcheck-agent/9.8.7"},
      {"accept-encoding", "gzip"},
  };
  EXPECT_EQ(request.headers, expected);
  EXPECT_TRUE(request.body.empty());
}

struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  bool gzip;
  std::string expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class PublicIPReplies : public ServerClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PublicIPReplies, Decode) {
  const ReplyCase& c = GetParam();
  reply("/api/ip", c.status, c.body, c.gzip);
  EXPECT_EQ(lookupPublicIP(options_), c.expected);
}

const std::string kGood = R"({"ip":"198.51.100.23"})";

INSTANTIATE_TEST_SUITE_P(
    Table, PublicIPReplies,
    ::testing::Values(
        ReplyCase{"ip", 200, kGood, false, "198.51.100.23"},
        ReplyCase{"upper_IP", 200, R"({"IP":"198.51.100.23"})", false, "198.51.100.23"},
        ReplyCase{"escaped_unchanged", 200, R"({"ip":" 2001:db8::1\u0041 "})", false,
                  " 2001:db8::1A "},
        ReplyCase{"missing_key", 200, R"({"addr":"198.51.100.23"})", false, ""},
        ReplyCase{"null_value", 200, R"({"ip":null})", false, ""},
        ReplyCase{"top_level_null", 200, "null", false, ""},
        ReplyCase{"number_value", 200, R"({"ip":198})", false, ""},
        ReplyCase{"array", 200, R"(["198.51.100.23"])", false, ""},
        ReplyCase{"bare_string", 200, R"("198.51.100.23")", false, ""},
        ReplyCase{"empty_body", 200, "", false, ""},
        ReplyCase{"trailing_garbage", 200, kGood + "\x01garbage{", false, "198.51.100.23"},
        ReplyCase{"gzip", 200, kGood, true, "198.51.100.23"},
        ReplyCase{"gzip_missing_key", 200, "{}", true, ""},
        ReplyCase{"status_201", 201, kGood, false, ""}, ReplyCase{"status_204", 204, "", false, ""},
        ReplyCase{"status_404", 404, kGood, false, ""},
        ReplyCase{"status_500", 500, kGood, false, ""},
        ReplyCase{"redirect_without_location", 302, kGood, false, ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PublicIPTest, SlowHeadersGiveUpAtFiveSeconds) {
  server_.handle("/api/ip", [this](const httplib::Request&, httplib::Response& response) {
    server_.waitFor(std::chrono::seconds(7));
    testing::setReply(response, 200, kGood);
  });
  const auto start = Clock::now();
  EXPECT_EQ(lookupPublicIP(options_), "");
  EXPECT_GE(secondsSince(start), 4.9);
  EXPECT_LT(secondsSince(start), 6.0);
}

// Sends `first`, then holds the body open for a long time.
void dripThenStall(testing::HttpsTestServer& server, const std::string& first) {
  server.handle("/api/ip", [&server, first](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&server, first](size_t offset, httplib::DataSink& sink) {
                                            if (offset == 0) {
                                              sink.write(first.data(), first.size());
                                              return true;
                                            }
                                            server.waitFor(std::chrono::seconds(20));
                                            sink.done();
                                            return true;
                                          });
  });
}

TEST_F(PublicIPTest, BodyStallingBeforeTheValueCompletesGivesUpAtFiveSeconds) {
  dripThenStall(server_, R"({"ip":"198.51.100.23")");
  const auto start = Clock::now();
  EXPECT_EQ(lookupPublicIP(options_), "");
  EXPECT_GE(secondsSince(start), 4.9);
  EXPECT_LT(secondsSince(start), 6.0);
}

TEST_F(PublicIPTest, BodyStallingAfterTheValueCostsNoWaiting) {
  dripThenStall(server_, kGood + " ");
  const auto start = Clock::now();
  EXPECT_EQ(lookupPublicIP(options_), "198.51.100.23");
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(PublicIPTest, NineRedirectsAreFollowedTheTenthFails) {
  reply("/final", 200, kGood);
  redirectChain("/api/ip", 9, 302, "/final");
  HttpResult facts;
  EXPECT_EQ(lookupPublicIP(options_, &facts), "198.51.100.23");
  EXPECT_EQ(facts.requests, 10);

  redirectChain("/api/ip", 10, 307, "/final");
  EXPECT_EQ(lookupPublicIP(options_, &facts), "");
  EXPECT_EQ(facts.requests, 10);
  EXPECT_FALSE(facts.replied);
  EXPECT_EQ(server_.requests().back().path, "/hop/9");  // /final was never asked for
}

TEST_F(PublicIPTest, RedirectToAnotherServerIsFollowed) {
  testing::HttpsTestServer other(pki());
  other.handle("/elsewhere", [](const httplib::Request&, httplib::Response& response) {
    testing::setReply(response, 200, R"({"ip":"192.0.2.1"})");
  });
  server_.handle("/api/ip", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 301;
    response.set_header("Location",
                        "https://localhost:" + std::to_string(other.port()) + "/elsewhere");
  });
  EXPECT_EQ(lookupPublicIP(options_), "192.0.2.1");
}

TEST_F(PublicIPTest, UntrustedCertificateGivesEmptyText) {
  reply("/api/ip", 200, kGood);
  const testing::TestPki stranger("some other CA");
  options_.caFile = stranger.caFile();
  EXPECT_EQ(lookupPublicIP(options_), "");
  // The operating system's roots do not know the test CA either.
  options_.caFile.clear();
  EXPECT_EQ(lookupPublicIP(options_), "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PublicIPTest, RefusedConnectionGivesEmptyText) {
  const testing::RefusedPort refused;
  options_.baseUrl = "https://127.0.0.1:" + std::to_string(refused.port());
  HttpResult facts;
  EXPECT_EQ(lookupPublicIP(options_, &facts), "");
  EXPECT_FALSE(facts.replied);
}

TEST_F(PublicIPTest, StalledTlsHandshakeCountsAgainstTheFiveSeconds) {
  const testing::SilentListener silent;
  options_.baseUrl = "https://127.0.0.1:" + std::to_string(silent.port());
  const auto start = Clock::now();
  EXPECT_EQ(lookupPublicIP(options_), "");
  EXPECT_GE(secondsSince(start), 4.9);
  EXPECT_LT(secondsSince(start), 6.0);
}

}  // namespace
}  // namespace netcheck
