/*
 * Tests uploadReport against the local test server of the ServerClientTest fixture. Each test
 * registers replies or handlers on server_, adjusts options_, runs one upload, and compares the
 * printed text and the requests the server recorded. The cases cover the exact headers sent, large
 * bodies, base addresses with trailing slashes, rejection statuses with their bodies, redirects,
 * and failures from refused connections, untrusted certificates and stalled handshakes or replies.
 */
#include "server/submit.h"

#include <gtest/gtest.h>

#include "server/public_ip.h"
#include "server/server_test_support.h"
#include "tls/tcp_peers.h"

namespace netcheck {
namespace {

// The progress line printed before every upload, and the line printed for status 200.
const std::string kProgress = "正在上报至服务器...\n";
const std::string kSuccess = "上报成功！感谢您的配合。\n";

// Markup characters, non-ASCII text and newlines let the body comparison show the encoded record
// reaches the server byte for byte.
ClientData sampleRecord() {
  ClientData record;
  record.School = "实验中学 <&>";
  record.LocalIP = "192.168.1.20";
  record.Routes = "Destination Gateway\ndefault 192.168.1.1\n";
  record.C4Result = "1.2.3.4(电信)";
  return record;
}

class SubmitTest : public ServerClientTest {
 protected:
  // Runs one upload with the fixture's options and returns everything printed.
  std::string upload(const ClientData& record, HttpResult* facts = nullptr) {
    StringOutput out;
    uploadReport(record, options_, out, facts);
    return out.text();
  }
  std::string uploadUrl() const { return server_.baseUrl() + "/api/client_submit"; }
};

TEST_F(SubmitTest, AcceptedUploadSendsTheRecordWithExactHeaders) {
  reply("/api/client_submit", 200, "ignored body");
  const ClientData record = sampleRecord();
  EXPECT_EQ(upload(record), kProgress + kSuccess);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/client_submit");
  EXPECT_EQ(request.body, encodeClientData(record));
  // Headers are compared as a whole, so any extra header such as Accept or Expect fails the test.
  const std::multimap<std::string, std::string> expected = {
      {"host", "127.0.0.1:" + std::to_string(server_.port())},
      {"user-agent", "netcheck-agent/9.8.7"},
      {"accept-encoding", "gzip"},
      {"content-type", "application/json"},
      {"content-length", std::to_string(encodeClientData(record).size())},
  };
  EXPECT_EQ(request.headers, expected);
}

TEST_F(SubmitTest, LargeBodyGoesWithoutExpectContinue) {
  reply("/api/client_submit", 200, "");
  ClientData record = sampleRecord();
  // 3 MiB of routes makes the POST large enough that libcurl would otherwise send Expect:
  // 100-continue.
  record.Routes = std::string(std::size_t{3} * 1024 * 1024, 'r');
  EXPECT_EQ(upload(record), kProgress + kSuccess);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_FALSE(requests[0].hasHeader("expect"));
  EXPECT_EQ(requests[0].body, encodeClientData(record));
}

TEST_F(SubmitTest, TrailingSlashesOfTheBaseAddressAreAllRemoved) {
  reply("/api/client_submit", 200, "");
  const std::string base = options_.baseUrl;
  // The empty, single and triple slash endings must all produce the same path.
  for (const char* slashes : {"", "/", "///"}) {
    options_.baseUrl = base + slashes;
    EXPECT_EQ(upload(sampleRecord()), kProgress + kSuccess) << "slashes: " << slashes;
  }
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path, "/api/client_submit");
  }
}

struct RejectionCase {
  const char* name;
  int status;
  std::string body;
  bool gzip;
  std::string printed;
};

// Names a case in gtest failure messages by its name field.
void PrintTo(const RejectionCase& c, std::ostream* os) {
  *os << c.name;
}

class SubmitRejections : public SubmitTest, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(SubmitRejections, StatusLine) {
  const RejectionCase& c = GetParam();
  reply("/api/client_submit", c.status, c.body, c.gzip);
  EXPECT_EQ(upload(sampleRecord()), kProgress + c.printed);
}

// A rejection is printed with its body followed by a newline, which explains the doubled newline
// after bodies that end in one. The 400 gzip case shows a rejection body is decoded before
// printing. The 200 gzip case shows an accepted upload's body is never printed, since wantBody
// refuses it.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitRejections,
    ::testing::Values(RejectionCase{"status_201_empty", 201, "", false,
                                    "上报失败, 服务端返回异常状态码: 201, 信息: \n"},
                      RejectionCase{"status_204", 204, "", false,
                                    "上报失败, 服务端返回异常状态码: 204, 信息: \n"},
                      RejectionCase{
                          "status_500_lines", 500, "line one\nline two\n", false,
                          "上报失败, 服务端返回异常状态码: 500, 信息: line one\nline two\n\n"},
                      RejectionCase{"status_400_gzip", 400, "字段无效\n", true,
                                    "上报失败, 服务端返回异常状态码: 400, 信息: 字段无效\n\n"},
                      RejectionCase{"status_404_bytes_unchanged", 404, "a\xFF%s%d", false,
                                    "上报失败, 服务端返回异常状态码: 404, 信息: a\xFF%s%d\n"},
                      RejectionCase{"gzip_200_prints_no_body", 200, "secret body", true, kSuccess}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SubmitTest, BodyCutOffPartWayPrintsWhatArrived) {
  // Content-Length promises 100 bytes but the provider fails after 10, so the read fails part-way;
  // the 503 is still printed with what arrived and no read error.
  server_.handle("/api/client_submit", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_content_provider(100, "application/octet-stream",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write("overloaded", 10);
                                    return false;  // drops the connection 90 bytes short
                                  });
  });
  EXPECT_EQ(upload(sampleRecord()),
            kProgress + "上报失败, 服务端返回异常状态码: 503, 信息: overloaded\n");
}

// 302 turns the POST into a GET, so the second request carries no body, Content-Length or
// Content-Type.
TEST_F(SubmitTest, Redirect302BecomesGetWithoutBody) {
  reply("/moved", 200, "");
  redirectChain("/api/client_submit", 1, 302, "/moved");
  EXPECT_EQ(upload(sampleRecord()), kProgress + kSuccess);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_FALSE(requests[1].hasHeader("content-length"));
  EXPECT_FALSE(requests[1].hasHeader("content-type"));
}

// The printed status is that of the reply after the redirect, not the 303.
TEST_F(SubmitTest, Redirect303DecidesByTheLastReply) {
  reply("/moved", 418, "teapot");
  redirectChain("/api/client_submit", 1, 303, "/moved");
  EXPECT_EQ(upload(sampleRecord()),
            kProgress + "上报失败, 服务端返回异常状态码: 418, 信息: teapot\n");
  EXPECT_EQ(server_.requests().back().method, "GET");
}

TEST_F(SubmitTest, Redirects307And308RepeatThePostWithTheSameBytes) {
  reply("/moved", 200, "");
  const ClientData record = sampleRecord();
  // Requests accumulate across both passes, so each pass checks the last one recorded.
  for (const int status : {307, 308}) {
    redirectChain("/api/client_submit", 1, status, "/moved");
    EXPECT_EQ(upload(record), kProgress + kSuccess) << status;
    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 2U);
    const auto& repeated = requests.back();
    EXPECT_EQ(repeated.method, "POST") << status;
    EXPECT_EQ(repeated.path, "/moved");
    EXPECT_EQ(repeated.body, encodeClientData(record));
    EXPECT_EQ(repeated.header("content-type"), "application/json");
  }
}

// Ten 307 hops would need eleven requests, one more than the cap. The tenth request, to /hop/9,
// gets a redirect, and the chain fails naming that address and 9 followed redirects.
TEST_F(SubmitTest, TenthRedirectIsATransportFailure) {
  reply("/final", 200, "");
  redirectChain("/api/client_submit", 10, 307, "/final");
  EXPECT_EQ(upload(sampleRecord()), kProgress + "上报失败: 连接服务器错误 (Post \"" +
                                        server_.baseUrl() +
                                        "/hop/9\": Maximum (9) redirects followed)\n");
}

TEST_F(SubmitTest, RefusedConnectionNamesMethodAddressAndCause) {
  // Nothing accepts on this port; the double trailing slash also checks how the printed address is
  // joined.
  const testing::RefusedPort refused;
  options_.baseUrl = "https://127.0.0.1:" + std::to_string(refused.port()) + "//";
  const std::string url =
      "https://127.0.0.1:" + std::to_string(refused.port()) + "/api/client_submit";
  const std::string printed = upload(sampleRecord());
  const std::string prefix = kProgress + "上报失败: 连接服务器错误 (Post \"" + url + "\": ";
  ASSERT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
  EXPECT_NE(printed.find("Couldn't connect to server)\n"), std::string::npos) << printed;
}

TEST_F(SubmitTest, UntrustedCertificateIsATransportFailure) {
  reply("/api/client_submit", 200, "");
  // Trusting only an unrelated CA fails verification before any request reaches the server.
  const testing::TestPki stranger("some other CA");
  options_.caFile = stranger.caFile();
  const std::string printed = upload(sampleRecord());
  const std::string prefix = kProgress + "上报失败: 连接服务器错误 (Post \"" + uploadUrl() + "\": ";
  ASSERT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
  EXPECT_NE(printed.find("certificate"), std::string::npos) << printed;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SubmitTest, StalledTlsHandshakeFailsAfterItsOwnLimit) {
  // The listener accepts but never answers, so the handshake hangs. The 1 s TLS limit must fire
  // within 3 s, after exactly one accept.
  const testing::SilentListener silent;
  options_.baseUrl = "https://127.0.0.1:" + std::to_string(silent.port());
  options_.tlsHandshakeTimeout = std::chrono::seconds(1);
  const auto start = Clock::now();
  const std::string printed = upload(sampleRecord());
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_NE(printed.find("TLS handshake timed out"), std::string::npos) << printed;
  EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(SubmitTest, ReplyThatNeverComesFailsAfterTheStallLimit) {
  server_.handle("/api/client_submit",
                 [this](const httplib::Request&, httplib::Response& response) {
                   // The handler holds the reply back, so once the POST is sent no byte moves and
                   // the 1 s stall limit ends the exchange before any status arrives.
                   server_.waitFor(std::chrono::seconds(20));
                   testing::setReply(response, 200, "");
                 });
  options_.uploadStallTimeout = std::chrono::seconds(1);
  const auto start = Clock::now();
  const std::string printed = upload(sampleRecord());
  EXPECT_LT(secondsSince(start), 4.0);
  const std::string prefix = kProgress + "上报失败: 连接服务器错误 (Post \"" + uploadUrl() + "\": ";
  EXPECT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
}

TEST_F(SubmitTest, RejectionBodyThatStallsPrintsWhatArrived) {
  server_.handle("/api/client_submit",
                 [this](const httplib::Request&, httplib::Response& response) {
                   response.status = 500;
                   // The first chunk arrives, then the server stalls; the stall limit cuts the
                   // body off, and the 500 is printed with the partial text and no read error.
                   response.set_chunked_content_provider(
                       "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                         if (offset == 0) {
                           sink.write("partial ", 8);
                           return true;
                         }
                         server_.waitFor(std::chrono::seconds(20));
                         sink.done();
                         return true;
                       });
                 });
  options_.uploadStallTimeout = std::chrono::seconds(1);
  EXPECT_EQ(upload(sampleRecord()),
            kProgress + "上报失败, 服务端返回异常状态码: 500, 信息: partial \n");
}

}  // namespace
}  // namespace netcheck
