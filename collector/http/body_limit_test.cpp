// A route's own body limit, over HTTP on 127.0.0.1: it applies to the requests the route admits,
// and every other route and request keeps the server's default.
#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/http/http_server.h"

namespace netcheck {
namespace {

constexpr std::size_t kDefault = std::size_t{256} * 1024;
constexpr std::size_t kLarge = std::size_t{1024} * 1024;

class RouteBodyLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    const auto echoSize = [](const HttpRequest& req, HttpResponse& res) {
      plainReply(res, 200, std::to_string(req.body.size()));
    };
    router.add("POST", "/small", echoSize);
    Router::BodyLimit limit;
    limit.bytes = kLarge;
    limit.admits = [](const HttpRequest& head) { return head.header("X-Admit") == "yes"; };
    limit.tooLarge = [](const HttpRequest& head, HttpResponse& res) {
      res.status = 400;  // the server makes it a 413
      res.setContent("文件太大：" + head.path, "text/plain; charset=utf-8");
    };
    router.add("POST", "/large", echoSize, Router::Mode::kInline, limit);
    std::string error;
    server_ = HttpServer::start({}, std::move(router), error);
    ASSERT_TRUE(server_) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  void TearDown() override {
    server_->stopAccepting();
    server_->waitIdle(std::chrono::seconds(5));
  }

  // The status and body of a POST of `size` bytes, its length announced or sent chunked.
  std::pair<int, std::string> post(const std::string& path, std::size_t size, bool admit,
                                   bool chunked = false) {
    httplib::Headers headers;
    if (admit) {
      headers.emplace("X-Admit", "yes");
    }
    const std::string body(size, 'x');
    httplib::Result res = chunked ? client_->Post(
                                        path, headers,
                                        [&body](std::size_t offset, httplib::DataSink& sink) {
                                          const std::size_t n = std::min<std::size_t>(
                                              64 * 1024, body.size() - offset);
                                          sink.write(body.data() + offset, n);
                                          if (offset + n == body.size()) {
                                            sink.done();
                                          }
                                          return true;
                                        },
                                        "application/octet-stream")
                                  : client_->Post(path, headers, body, "application/octet-stream");
    if (!res) {
      return {-1, httplib::to_string(res.error())};
    }
    return {res->status, res->body};
  }

  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RouteBodyLimits, EachRouteAndRequestGetsItsOwnBound) {
  using R = std::pair<int, std::string>;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    EXPECT_EQ(post("/small", kDefault, true, chunked), R(200, std::to_string(kDefault)));
    EXPECT_EQ(post("/small", kDefault + 1, true, chunked).first, 413);
    EXPECT_EQ(post("/large", kLarge, true, chunked), R(200, std::to_string(kLarge)));
    EXPECT_EQ(post("/large", kLarge + 1, true, chunked), R(413, "文件太大：/large"));
    // Not admitted: the server's default, and its plain refusal.
    EXPECT_EQ(post("/large", kDefault, false, chunked), R(200, std::to_string(kDefault)));
    const auto refused = post("/large", kDefault + 1, false, chunked);
    EXPECT_EQ(refused.first, 413);
    EXPECT_EQ(refused.second, defaultMessage(413));
  }
}

}  // namespace
}  // namespace netcheck
