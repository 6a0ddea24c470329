// A route's own body limit, over HTTP on 127.0.0.1: it applies to the requests the route admits,
// and every other route and request keeps the server's default.
#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/http/http_server.h"
#include "testing/common/raw_http.h"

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

  // A POST of `size` bytes sent raw, its length announced or chunked (and never ended): the
  // reply, and how much of the body went out before it.
  testing::EarlyReply postRaw(const std::string& path, std::size_t size, bool admit, bool chunked) {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
    head += admit ? "X-Admit: yes\r\n" : "";
    std::string body;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      const std::string piece(std::size_t{16} * 1024, 'x');
      while (body.size() < size) {
        body += "4000\r\n" + piece + "\r\n";
      }
    } else {
      head += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      body.assign(size, 'x');
    }
    // A second for the server to answer from the head, before any of the body goes.
    return testing::sendUntilAnswered(server_->port(), head, body, std::chrono::seconds(1));
  }

  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RouteBodyLimits, EachRouteAndRequestGetsItsOwnBound) {
  using R = std::pair<int, std::string>;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    EXPECT_EQ(post("/small", kDefault, true, chunked), R(200, std::to_string(kDefault)));
    EXPECT_EQ(post("/large", kLarge, true, chunked), R(200, std::to_string(kLarge)));
    // Admitted: a body over the route's bound is read to its end before the route's refusal, so
    // that a client which sends everything before it reads still sees it.
    EXPECT_EQ(post("/large", kLarge + 1, true, chunked), R(413, "文件太大：/large"));
    // Not admitted: the server's default.
    EXPECT_EQ(post("/large", kDefault, false, chunked), R(200, std::to_string(kDefault)));
  }
}

// Every request that no route admits is refused as soon as its body is known to be over its
// bound: from the announced length, with a 413 before any of the body is read; sent chunked, by
// closing the connection as soon as the bound is passed (the library can queue no reply in the
// middle of a body). Nothing past the bound is read, and the body's end is not waited for.
TEST_F(RouteBodyLimits, ABodyNoRouteAdmitsIsRefusedWithoutReadingItToItsEnd) {
  constexpr std::size_t kBig = std::size_t{4} * 1024 * 1024;
  for (const auto& [path, admit] : {std::pair{"/small", true}, std::pair{"/large", false}}) {
    SCOPED_TRACE(path);
    const auto announced = postRaw(path, kBig, admit, false);
    EXPECT_EQ(announced.text.rfind("HTTP/1.1 413", 0), 0U) << announced.text.substr(0, 200);
    EXPECT_NE(announced.text.find(defaultMessage(413)), std::string::npos);
    EXPECT_EQ(announced.bodySent, 0U) << "the body was read after its length was known";

    // The chunked body never ends: only a cut closes its connection.
    const auto chunked = postRaw(path, kBig, admit, true);
    EXPECT_TRUE(chunked.closed);
    EXPECT_EQ(chunked.text.find("HTTP/1.1 2"), std::string::npos) << chunked.text;
  }
}

}  // namespace
}  // namespace netcheck
