#include "agent/collection_client/submit.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "agent/collection_client/public_ip.h"
#include "testing/collection_client/server_client_test.h"
#include "testing/netns/test_namespace.h"
#include "testing/tls/tcp_peers.h"

namespace netcheck {
namespace {

const std::string kProgress = "正在上报至服务器...\n";
const std::string kSuccess = "上报成功！感谢您的配合。\n";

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

void PrintTo(const RejectionCase& c, std::ostream* os) {
  *os << c.name;
}

class SubmitRejections : public SubmitTest, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(SubmitRejections, StatusLine) {
  const RejectionCase& c = GetParam();
  reply("/api/client_submit", c.status, c.body, c.gzip);
  EXPECT_EQ(upload(sampleRecord()), kProgress + c.printed);
}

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

TEST_F(SubmitTest, Redirect303DecidesByTheLastReply) {
  reply("/moved", 418, "teapot");
  redirectChain("/api/client_submit", 1, 303, "/moved");
  EXPECT_EQ(upload(sampleRecord()),
            kProgress + "上报失败, 服务端返回异常状态码: 418, 信息: teapot\n");
  EXPECT_EQ(server_.requests().back().method, "GET");
}

TEST_F(SubmitTest, RedirectBodiesNeverReachTheConsole) {
  reply("/moved", 500, "final body");
  server_.handle("/api/client_submit", [](const httplib::Request&, httplib::Response& response) {
    testing::setReply(response, 307, "redirect body");
    response.set_header("Location", "/moved");
  });
  EXPECT_EQ(upload(sampleRecord()),
            kProgress + "上报失败, 服务端返回异常状态码: 500, 信息: final body\n");
}

TEST_F(SubmitTest, Redirects307And308RepeatThePostWithTheSameBytes) {
  reply("/moved", 200, "");
  const ClientData record = sampleRecord();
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

TEST_F(SubmitTest, TenthRedirectIsATransportFailure) {
  reply("/final", 200, "");
  redirectChain("/api/client_submit", 10, 307, "/final");
  EXPECT_EQ(upload(sampleRecord()), kProgress + "上报失败: 连接服务器错误 (Post \"" +
                                        server_.baseUrl() +
                                        "/hop/9\": Maximum (9) redirects followed)\n");
}

TEST_F(SubmitTest, RefusedConnectionNamesMethodAddressAndCause) {
  const testing::RefusedPort refused;
  options_.baseUrl = "https://127.0.0.1:" + std::to_string(refused.port()) + "//";
  const std::string url =
      "https://127.0.0.1:" + std::to_string(refused.port()) + "/api/client_submit";
  const std::string printed = upload(sampleRecord());
  const std::string prefix = kProgress + "上报失败: 连接服务器错误 (Post \"" + url + "\": ";
  ASSERT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
  // libcurl's own words, which differ between its versions ("... after 0 ms: Couldn't connect to
  // server" from 7.87 on, "...: Connection refused" before).
  const std::string cause = "Failed to connect to 127.0.0.1 port " + std::to_string(refused.port());
  EXPECT_EQ(printed.substr(prefix.size(), cause.size()), cause) << printed;
  EXPECT_TRUE(printed.ends_with("Couldn't connect to server)\n") ||
              printed.ends_with("Connection refused)\n"))
      << printed;
}

TEST_F(SubmitTest, UntrustedCertificateIsATransportFailure) {
  reply("/api/client_submit", 200, "");
  const testing::TestPki stranger("some other CA");
  options_.caFile = stranger.caFile();
  const std::string printed = upload(sampleRecord());
  const std::string prefix = kProgress + "上报失败: 连接服务器错误 (Post \"" + uploadUrl() + "\": ";
  ASSERT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
  EXPECT_NE(printed.find("certificate"), std::string::npos) << printed;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SubmitTest, RejectionBodyThatStallsPrintsWhatArrived) {
  server_.handle("/api/client_submit",
                 [this](const httplib::Request&, httplib::Response& response) {
                   response.status = 500;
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

// Waits up to a second for the process's descriptor count to come back to count. The test
// server's side of a connection closes as soon as the client's does; a connection the client
// kept would hold both open for the server's keep-alive time (5 s) and longer.
bool descriptorsReturnTo(int count) {
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (testing::openDescriptorCount() != count && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::openDescriptorCount() == count;
}

// Nothing of the lookup outlives it: the upload opens a connection of its own, and each call
// leaves the process with the descriptors it found.
TEST_F(SubmitTest, EachCallOwnsItsConnection) {
  for (const bool gzip : {false, true}) {
    testing::HttpsTestServer server(pki());
    options_.baseUrl = server.baseUrl();
    server.handle("/api/ip", [gzip](const httplib::Request&, httplib::Response& response) {
      testing::setReply(response, 200, R"({"ip":"198.51.100.23"})", gzip);
    });
    server.handle("/api/client_submit", [](const httplib::Request&, httplib::Response& response) {
      testing::setReply(response, 200, "");
    });
    const int before = testing::openDescriptorCount();
    ASSERT_GT(before, 0);
    HttpResult lookupFacts;
    EXPECT_EQ(lookupPublicIP(options_, &lookupFacts), "198.51.100.23");
    EXPECT_TRUE(descriptorsReturnTo(before)) << "after the lookup, gzip " << gzip;
    HttpResult uploadFacts;
    StringOutput out;
    uploadReport(sampleRecord(), options_, out, &uploadFacts);
    EXPECT_EQ(out.text(), kProgress + kSuccess);
    EXPECT_TRUE(descriptorsReturnTo(before)) << "after the upload, gzip " << gzip;
    EXPECT_EQ(lookupFacts.newConnections, 1) << "gzip " << gzip;
    EXPECT_EQ(uploadFacts.newConnections, 1) << "gzip " << gzip;
    EXPECT_EQ(server.connectionCount(), 2U) << "gzip " << gzip;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct ChildRun {
  std::size_t peakKiB = 0;
  std::size_t printed = 0;                 // bytes on its standard output
  std::size_t firstDifference = SIZE_MAX;  // offset of the first byte unlike expected
};

// Runs the upload helper against the server, comparing its standard output with expected as it
// comes; the helper reports the upload's peak resident memory on its standard error.
ChildRun runUploadChild(const std::string& baseUrl, const std::string& caFile,
                        const std::string& expected) {
  ChildRun run;
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (const int fd : {out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::string program = NETCHECK_UPLOAD_CHILD;
  std::string url = baseUrl;
  std::string ca = caFile;
  char* argv[] = {program.data(), url.data(), ca.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = spawned == 0 ? ::read(out[0], buffer.data(), buffer.size()) : 0;
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (run.firstDifference == SIZE_MAX &&
        expected.compare(std::min(run.printed, expected.size()), piece.size(), piece) != 0) {
      run.firstDifference = run.printed;
    }
    run.printed += piece.size();
  }
  std::string peak;
  for (ssize_t n = 0; spawned == 0 && (n = ::read(err[0], buffer.data(), buffer.size())) > 0;) {
    peak.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(err[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << program;
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
  run.peakKiB = static_cast<std::size_t>(std::strtoul(peak.c_str(), nullptr, 10));
  EXPECT_GT(run.peakKiB, 0U) << "no peak reported: " << peak;
  return run;
}

// A rejection body that inflates to 64 MiB goes to the console byte for byte while the upload's
// memory stays small: it is never held whole.
TEST_F(SubmitTest, LongRejectionBodyStreamsInBoundedMemory) {
  std::string body;
  body.reserve(std::size_t{64} << 20);
  for (std::size_t line = 0; body.size() < (std::size_t{64} << 20); ++line) {
    body += "line " + std::to_string(line) + " of a long rejection\n";
  }
  const std::string compressed = testing::gzipCompress(body);
  const std::string small = testing::gzipCompress("short rejection\n");
  const std::string* served = &small;
  server_.handle("/api/client_submit",
                 [&served](const httplib::Request&, httplib::Response& response) {
                   response.status = 500;
                   response.set_header("Content-Encoding", "gzip");
                   response.set_content(*served, "application/octet-stream");
                 });
  const std::string prefix = kProgress + "上报失败, 服务端返回异常状态码: 500, 信息: ";

  const ChildRun baseline =
      runUploadChild(server_.baseUrl(), pki().caFile(), prefix + "short rejection\n\n");
  EXPECT_EQ(baseline.firstDifference, SIZE_MAX);

  served = &compressed;
  const std::string expected = prefix + body + "\n";
  body = std::string();
  const ChildRun large = runUploadChild(server_.baseUrl(), pki().caFile(), expected);
  EXPECT_EQ(large.printed, expected.size());
  EXPECT_EQ(large.firstDifference, SIZE_MAX);
  // Holding the body would add at least its 64 MiB; streaming adds next to nothing (under the
  // sanitizers, about 14 MiB of their own). The sanitizers' process is larger to begin with, so
  // there only the growth is bounded.
  RecordProperty("baseline_peak_kib", std::to_string(baseline.peakKiB));
  RecordProperty("large_peak_kib", std::to_string(large.peakKiB));
  constexpr std::size_t kMiB = 1024;  // in KiB
  EXPECT_LT(large.peakKiB, baseline.peakKiB + 32 * kMiB) << "baseline " << baseline.peakKiB;
  if (!kSanitized) {
    EXPECT_LT(large.peakKiB, 40 * kMiB);
  }
}

}  // namespace
}  // namespace netcheck
