// The upload's time limits, each with the libcurl options of the loaded library and with the
// fallbacks that libcurl 7.64.1 gets (asOldLibcurl): the fallbacks must keep every limit.

#include <gtest/gtest.h>

#include "agent/collection_client/submit.h"
#include "testing/collection_client/server_client_test.h"
#include "testing/tls/tcp_peers.h"

namespace netcheck {
namespace {

const std::string kFailure = "正在上报至服务器...\n上报失败: 连接服务器错误 (Post \"";

class UploadLimits : public ServerClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  UploadLimits() { options_.asOldLibcurl = GetParam(); }

  std::string upload() {
    StringOutput out;
    uploadReport(ClientData{}, options_, out);
    return out.text();
  }
  // Points the upload at a plain HTTP server on the port.
  void usePlainServer(int port) { options_.baseUrl = "http://127.0.0.1:" + std::to_string(port); }
  std::string plainUploadUrl(int port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/api/client_submit";
  }
};

TEST_P(UploadLimits, StalledTlsHandshakeFailsAfterItsOwnLimit) {
  const testing::SilentListener silent;
  options_.baseUrl = "https://127.0.0.1:" + std::to_string(silent.port());
  options_.tlsHandshakeTimeout = std::chrono::seconds(1);
  const auto start = Clock::now();
  const std::string printed = upload();
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_NE(printed.find("TLS handshake timed out"), std::string::npos) << printed;
  EXPECT_EQ(silent.accepted(), 1);
}

// Once the connection stands, the set-up limits no longer count: a reply that takes longer than
// both of them together is still taken.
TEST_P(UploadLimits, SetUpLimitsEndOnceConnected) {
  server_.handle("/api/client_submit",
                 [this](const httplib::Request&, httplib::Response& response) {
                   server_.waitFor(std::chrono::milliseconds(2500));
                   testing::setReply(response, 200, "");
                 });
  options_.connectTimeout = std::chrono::seconds(1);
  options_.tlsHandshakeTimeout = std::chrono::seconds(1);
  EXPECT_EQ(upload(), "正在上报至服务器...\n上报成功！感谢您的配合。\n");
}

// The reply's head stops coming: the no-progress limit ends the wait.
TEST_P(UploadLimits, NoProgressLimit) {
  const testing::DripServer server("HTTP/1.1 200 OK\r\n", "", std::chrono::hours(1));
  usePlainServer(server.port());
  options_.uploadStallTimeout = std::chrono::seconds(1);
  const auto start = Clock::now();
  const std::string printed = upload();
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_LT(secondsSince(start), 3.5);
  EXPECT_EQ(printed, kFailure + plainUploadUrl(server.port()) +
                         "\": Operation too slow. Less than 1 bytes/sec transferred the last 1 "
                         "seconds)\n");
}

// A header line every 200 ms keeps the no-progress limit quiet; the whole-exchange limit still
// ends the wait.
TEST_P(UploadLimits, WholeExchangeLimit) {
  const testing::DripServer server("HTTP/1.1 200 OK\r\n", "X-Drip: a\r\n",
                                   std::chrono::milliseconds(200));
  usePlainServer(server.port());
  options_.uploadStallTimeout = std::chrono::seconds(1);
  options_.uploadExchangeTimeout = std::chrono::milliseconds(2500);
  const auto start = Clock::now();
  const std::string printed = upload();
  EXPECT_GE(secondsSince(start), 2.5);
  EXPECT_LT(secondsSince(start), 4.5);
  const std::string prefix =
      kFailure + plainUploadUrl(server.port()) + "\": Operation timed out after ";
  const std::string suffix = " milliseconds with 0 bytes received)\n";
  ASSERT_GT(printed.size(), prefix.size() + suffix.size()) << printed;
  EXPECT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
  EXPECT_EQ(printed.substr(printed.size() - suffix.size()), suffix) << printed;
}

INSTANTIATE_TEST_SUITE_P(Libcurl, UploadLimits, ::testing::Values(false, true),
                         [](const auto& param) {
                           return std::string(param.param ? "AsOld" : "AsLoaded");
                         });

}  // namespace
}  // namespace netcheck
