/*
 * Runs the agent's public IP lookup and its report upload against a local HTTP/2 test server that
 * serves static files from a temporary docroot. It checks the address the lookup parsed, the
 * upload's printed output, and that both replies came over HTTP/2, with the upload opening one
 * connection of its own.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/collection_client/public_ip.h"
#include "agent/collection_client/submit.h"
#include "testing/collection_client/server_client_test.h"
#include "testing/common/prerequisite.h"
#include "testing/tls/http2_test_server.h"

namespace netcheck {
namespace {

// Against a server that offers h2 in ALPN, both requests speak HTTP/2, each on its own connection.
TEST(Http2, NegotiatedWhenTheServerOffersIt) {
  // An empty path means the server program is absent, so the test is reported as lacking its
  // prerequisite instead of running.
  if (testing::Http2TestServer::binary().empty()) {
    NETCHECK_MISSING_PREREQUISITE()
        << "nghttpd not installed (Debian package nghttp2-server); HTTP/2 not tested";
  }
  const testing::TestPki pki;
  const testing::TempDir dir;
  const std::filesystem::path docroot = dir.path();
  std::filesystem::create_directories(docroot / "api");
  // The server answers each request with the file at its path: api/ip carries the address the
  // lookup must return, and client_submit is an empty reply.
  std::ofstream(docroot / "api" / "ip") << R"({"ip":"2001:db8::7"})";
  std::ofstream(docroot / "api" / "client_submit") << "";
  const testing::Http2TestServer server(pki, docroot);

  ServerOptions options;
  options.baseUrl = server.baseUrl() + "/";
  options.caFile = pki.caFile();
  options.userAgent = "netcheck-agent/test";
  // An empty ProxyEnvironment, rather than none, keeps any proxy variables in the test's
  // environment from being read.
  options.proxies = ProxyEnvironment{};

  HttpResult lookupFacts;
  EXPECT_EQ(lookupPublicIP(options, &lookupFacts), "2001:db8::7");
  EXPECT_EQ(lookupFacts.httpVersion, 2);

  HttpResult uploadFacts;
  StringOutput out;
  uploadReport(ClientData{}, options, out, &uploadFacts);
  EXPECT_EQ(out.text(), "正在上报至服务器...\n上报成功！感谢您的配合。\n");
  EXPECT_EQ(uploadFacts.httpVersion, 2);
  // The upload is its own httpExchange call with its own handle, so it cannot reuse the lookup's
  // connection.
  EXPECT_EQ(uploadFacts.newConnections, 1);
}

}  // namespace
}  // namespace netcheck
