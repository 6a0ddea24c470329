// /get and its files, served by the collector's HTTP server on 127.0.0.1, and the collector's
// start with a release folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "collector/downloads/downloads.h"
#include "collector/downloads/http_date.h"
#include "collector/http/api_routes.h"
#include "collector/http/http_server.h"
#include "testing/collector/processes.h"
#include "testing/collector/release_folder.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// The public URL written into the test release and passed to loadRelease, so the two match.
constexpr const char* kPublicUrl = "https://netcheck.example.edu.cn";
// User-Agent strings that pick a computer for the /get page: a Mac, and a Linux machine on an ARM
// chip.
constexpr const char* kMacUa =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Safari/605.1.15";
constexpr const char* kArmUa = "Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/537.36 Chrome/120";

// The status line's code of a request sent byte for byte as given (no client tidies the path).
int rawStatus(int port, const std::string& target) {
  // A raw socket is used because an HTTP client library may tidy targets such as
  // "/get/../manifest.txt" before sending them.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char block[4096];
  ssize_t n = 0;
  while ((n = read(fd, block, sizeof block)) > 0) {
    reply.append(block, static_cast<std::size_t>(n));
  }
  close(fd);
  // The status code is the three characters after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
  // A reply of any other shape gives -1.
  return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : -1;
}

// Each test gets a fresh release folder, a Downloads object loaded from it, and an HTTP server on
// loopback that serves only the download routes plus the not-found fallback.
class DownloadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release has a macOS binary and zip, an x86-64 Linux agent, the Linux script and a
    // non-agent file with a non-ASCII name. It has no Windows agent and no Linux ARM agent.
    testing::writeRelease(dir_.path(), kPublicUrl,
                          {{"netcheck-agent-macos", macBytes_},
                           {"netcheck-agent-macos.zip", "PK zip"},
                           {"netcheck-agent-linux-x86_64", "linux agent"},
                           {"netcheck-linux.sh", "#!/bin/sh\n"},
                           {"使用说明.txt", "说明"}});
    std::string error;
    auto release = loadRelease(dir_.path(), kPublicUrl, error);
    ASSERT_TRUE(release) << error;
    downloads_ = std::make_unique<Downloads>(std::move(*release), "");
    Router router;
    downloads_->install(router);
    addNotFound(router);
    HttpServerOptions options;
    server_ = HttpServer::start(options, std::move(router), error);
    ASSERT_TRUE(server_) << error;
    // The client connects to whatever port the started server reports.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  testing::TempDir dir_;
  // Larger than one read block, so that the file goes out in several pieces.
  std::string macBytes_ = std::string(300000, 'm') + "end";
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DownloadRoutes, PageShowsTheLineForTheBrowsersComputer) {
  const std::string url = kPublicUrl;
  // The page shows the command inside HTML, so each "&&" shows up in the body as "&amp;&amp;".
  const std::string mac = "rm -f ~/netcheck-agent; curl -fsSLo ~/netcheck-agent " + url +
                          "/get/macos &amp;&amp; chmod +x ~/netcheck-agent &amp;&amp; "
                          "~/netcheck-agent";
  // The Linux command tries curl and falls back to wget, and its ">" is escaped as "&gt;".
  const std::string linux =
      "if command -v curl &gt;/dev/null; then curl -fsSLo "
      "~/netcheck-linux.sh " +
      url +
      "/get/linux.sh; else wget -nv -O "
      "~/netcheck-linux.sh " +
      url +
      "/get/linux.sh; fi &amp;&amp; sh "
      "~/netcheck-linux.sh";
  // Each case gives a path, a User-Agent and the command line the page must show. An "os" query
  // that is recognised overrides the User-Agent, and an unknown one is ignored.
  const struct {
    const char* path;
    const char* userAgent;
    const std::string& line;
  } cases[] = {
      {"/get", kMacUa, mac},
      {"/get", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", linux},
      {"/get", kArmUa, linux},  // whatever the browser says of the chip
      {"/get?os=macos", "Mozilla/5.0 (X11; Linux x86_64)", mac},
      {"/get?os=linux-x86_64", kMacUa, linux},
      {"/get?os=nonsense", kMacUa, mac},  // an unknown choice falls back to the User-Agent
  };
  for (const auto& c : cases) {
    const auto res = client_->Get(c.path, {{"User-Agent", c.userAgent}});
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200);
    // The whole command must appear inside the agent-line code element, not just somewhere in the
    // page.
    EXPECT_NE(res->body.find("<code id=\"agent-line\">" + c.line + "</code>"), std::string::npos)
        << c.path << " " << c.userAgent;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // No Windows agent in this release: said so, and no line of another computer.
  const auto windows = client_->Get(
      "/get", {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0"}});
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->status, 200);
  // Without a Windows agent the page shows a notice and no agent-line element at all.
  EXPECT_NE(windows->body.find("Windows 版的检测工具还没有提供"), std::string::npos);
  EXPECT_EQ(windows->body.find("id=\"agent-line\""), std::string::npos);
  // The Linux script is a file of the release like the agents.
  const auto script = client_->Get("/get/linux.sh");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "#!/bin/sh\n");
  // A Host header has no say in the lines.
  const auto spoofed = client_->Get("/get", {{"Host", "evil.example"}, {"User-Agent", kMacUa}});
  ASSERT_TRUE(spoofed);
  EXPECT_EQ(spoofed->body.find("evil.example"), std::string::npos);
  const auto pageScript = client_->Get("/static/get.js");
  ASSERT_TRUE(pageScript);
  EXPECT_EQ(pageScript->status, 200);
  EXPECT_NE(pageScript->body.find("clipboard"), std::string::npos);
}

TEST_F(DownloadRoutes, FilesWithTheirValidatorsHeadAndConditions) {
  const auto res = client_->Get("/get/macos");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, macBytes_);
  // The ETag is the file's SHA-256 in quotes, the same digest that loadRelease computed at start.
  const std::string etag = "\"" + testing::sha256Of(macBytes_) + "\"";
  EXPECT_EQ(res->get_header_value("ETag"), etag);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"netcheck-agent-macos\"");
  const std::string modified = res->get_header_value("Last-Modified");
  ASSERT_TRUE(parseHttpDate(modified)) << modified;
  EXPECT_FALSE(res->has_header("Set-Cookie"));

  const auto zip = client_->Get("/get/macos.zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->body, "PK zip");
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(zip->get_header_value("Content-Disposition"),
            "attachment; filename=\"netcheck-agent-macos.zip\"");

  const auto head = client_->Head("/get/macos");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // A HEAD reply carries the full length (300003 bytes) and the same ETag as a GET, but no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(macBytes_.size()));
  EXPECT_EQ(head->get_header_value("ETag"), etag);

  // Dates one minute after and one minute before Last-Modified, for the If-Modified-Since cases.
  const auto later = formatHttpDate(*parseHttpDate(modified) + 60);
  const auto earlier = formatHttpDate(*parseHttpDate(modified) - 60);
  // If-None-Match matches the exact tag, a list holding the weak form W/ of the tag, or "*".
  // If-Modified-Since gives 304 at or after Last-Modified. An unparseable date is ignored.
  const struct {
    httplib::Headers headers;
    int status;
  } conditions[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"other\", W/" + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", later}}, 304},
      {{{"If-Modified-Since", earlier}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      // If-None-Match decides when both are sent.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", later}}, 200},
  };
  for (const auto& c : conditions) {
    const auto reply = client_->Get("/get/macos", c.headers);
    ASSERT_TRUE(reply);
    // The first header's value is printed to tell the failing case.
    EXPECT_EQ(reply->status, c.status) << c.headers.begin()->second;
    if (c.status == 304) {
      EXPECT_TRUE(reply->body.empty());
      EXPECT_EQ(reply->get_header_value("ETag"), etag);
    } else {
      EXPECT_EQ(reply->body, macBytes_);
    }
  }
}

TEST_F(DownloadRoutes, AnythingButTheFixedNamesIsNotFound) {
  // These targets test exact matching: traversal, percent-encoded dots and slashes, trailing or
  // doubled slashes, a query on a file route, other letter case, the on-disk file name, and the
  // missing ARM agent. Each must give 404 rather than be normalised into a route.
  for (const char* target :
       {"/get/linux-arm64", "/get/", "/get/x", "/get/../manifest.txt", "/get/macos/",
        "/get/macos?x=1", "/get/macos.zip?os=macos", "/get/manifest.txt",
        "/get/%2e%2e/manifest.txt", "/get/..%2fmanifest.txt", "/get/%2E%2E%2Fmanifest.txt",
        "/get/netcheck-agent-macos", "/get//macos", "/get/macos/..", "/get/MACOS", "/getmacos",
        "/get/./macos", "/get/%6dacos/", "/get/macos%2f"}) {
    EXPECT_EQ(rawStatus(server_->port(), target), 404) << target;
  }
  EXPECT_EQ(rawStatus(server_->port(), "/get/macos"), 200);
  // A query on the page itself is allowed, and a value shaped like a path still just gets the
  // page.
  EXPECT_EQ(rawStatus(server_->port(), "/get?os=../../etc/passwd"), 200);  // the page
}

TEST_F(DownloadRoutes, AFileGoneOrReplacedSinceTheStartIsNotFound) {
  // The file listed at start is deleted. Its route now answers 404 instead of failing partway
  // through a download.
  ASSERT_EQ(std::remove((dir_.path() + "/netcheck-agent-linux-x86_64").c_str()), 0);
  const auto gone = client_->Get("/get/linux-x86_64");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  // A new file in its place has another checksum than the one the page shows.
  const std::string replacement = dir_.path() + "/replacement";
  testing::writeFile(replacement, "another build");
  // rename puts another file, with another inode and content, under the same name. The identity
  // recorded at start no longer matches, so the route answers 404.
  ASSERT_EQ(std::rename(replacement.c_str(), (dir_.path() + "/netcheck-agent-macos").c_str()), 0);
  const auto replaced = client_->Get("/get/macos");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 404);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the collector binary for each bad configuration and expects exit status 2 and a log line
// that names the problem. The cases are: downloads without a public URL, a missing folder, a
// folder without manifest.txt, agents built for another server, and a public URL that is not
// https.
TEST(CollectorStart, RefusesAReleaseItCannotHandOutFaithfully) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "/release";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  testing::writeRelease(folder, "https://other.example.edu.cn", {{"netcheck-agent-macos", "m"}});
  const std::string db = "sqlite:" + dir.path() + "/reports.db";
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--downloads", folder}, "--downloads needs --public-url"},
      {{"--downloads", dir.path() + "/nowhere", "--public-url", kPublicUrl},
       "/nowhere is not a readable folder"},
      {{"--downloads", dir.path(), "--public-url", kPublicUrl}, "manifest.txt"},
      {{"--downloads", folder, "--public-url", kPublicUrl},
       "report to https://other.example.edu.cn, not to --public-url "
       "https://netcheck.example.edu.cn"},
      {{"--downloads", folder, "--public-url", "http://netcheck.example.edu.cn"},
       "--public-url wants https://host"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NETCHECK_COLLECTOR_BINARY_PATH, "--listen", "127.0.0.1:0",
                                     "--db", db};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string log = dir.path() + "/start.log";
    // The log is removed before each run so that its text comes from that run alone.
    std::remove(log.c_str());
    EXPECT_EQ(testing::runProgram(argv, log), 2) << c.says;
    EXPECT_NE(readAll(log).find(c.says), std::string::npos) << readAll(log);
  }
  // The same address written another way is the same collector.
  testing::writeRelease(folder, "HTTPS://Netcheck.Example.edu.cn/",
                        {{"netcheck-agent-macos", "m"}});
  auto started = testing::startCollector({"--listen", "127.0.0.1:0", "--db", db, "--downloads",
                                          folder, "--public-url", std::string(kPublicUrl) + "/"});
  ASSERT_FALSE(started.url.empty());
  httplib::Client client(started.url);
  const auto page = client.Get("/get", {{"User-Agent", kMacUa}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page's command uses the normalised URL with no trailing slash before /get/macos.
  EXPECT_NE(page->body.find(std::string(kPublicUrl) + "/get/macos &amp;&amp;"), std::string::npos);
}

}  // namespace
}  // namespace netcheck
