// The collector's front door against hostile clients, in process on 127.0.0.1: header floods,
// slow and silent connections, pipelining, ambiguous framing, connection limits and HSTS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "collector/collector_server.h"
#include "testing/collector/processes.h"
#include "testing/tls/test_pki.h"

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port, optionally from another loopback address; -1 on failure.
struct Socket {
  // -1 when the socket could not be created, bound or connected.
  int fd = -1;
  Socket() = default;
  explicit Socket(int port, const char* from = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        close(fd);
        fd = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  // Move-constructible, so that Sockets can live in a vector that reallocates. The moved-from
  // object gets -1 and does not close the descriptor.
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) {
      close(fd);
    }
  }
  // Loops because send may write only part of the data. MSG_NOSIGNAL turns a write to a closed
  // peer into a failed return instead of SIGPIPE.
  bool send(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes or `limit` passes; `closed` tells which.
  std::string receiveAll(std::chrono::milliseconds limit, bool& closed) const {
    std::string out;
    closed = false;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd pfd{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // One millisecond is added so that a remaining time under 1 ms does not become a zero
      // timeout and a busy loop. A timeout or poll error just goes around again until `end`.
      if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) {
        continue;
      }
      char chunk[16384];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      // End of stream and a receive error both count as the peer having closed.
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Linux reports VmRSS in kB: "VmRSS:   12345 kB" gives 12345 × 1024 bytes, because stoul skips the
// leading spaces and stops at " kB". Returns 0 if no such line is found.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// Enough descriptors for hundreds of connections at both ends in one process.
void raiseDescriptorLimit() {
  // The soft limit is raised to the hard limit. The results are not checked, so a failure only
  // shows up later as failed connections.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

class FrontDoor : public ::testing::Test {
 protected:
  // The listen address, port and database are always overridden. Port 0 lets the server choose,
  // and server_->port() reports the choice.
  void start(CollectorOptions options) {
    raiseDescriptorLimit();
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.db = "sqlite:" + dir_.path() + "/reports.db";
    std::string error;
    auto store = openSqliteStore(dir_.path() + "/reports.db", error);
    ASSERT_TRUE(store) << error;
    DashboardSettings dashboard = dashboardSettingsFor(options);
    dashboard.passwordHashIterations = 1000;
    auto reader = store->openReader(error);
    ASSERT_TRUE(reader) << error;
    server_ = CollectorServer::create(options, std::move(store), std::move(reader), std::nullopt,
                                      error, dashboard);
    ASSERT_TRUE(server_) << error;
    // run blocks, so it runs on its own thread. TearDown stops the server and then joins.
    thread_ = std::thread([this] { server_->run(); });
  }

  // server_ is empty when start failed an assertion, and then no thread was started to join.
  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }

  // 50 lookups, each on a new connection, while the hostile clients hold theirs: every one answers
  // 200 within 2 s.
  void expectPromptLookups(bool tls) {
    for (int i = 0; i < 50; ++i) {
      const auto started = Clock::now();
      // A failed request gives the negated library error code, which cannot be mistaken for an
      // HTTP status.
      auto get = [](httplib::ClientImpl& client) {
        client.set_connection_timeout(5);
        auto res = client.Get("/api/ip");
        return res ? res->status : -static_cast<int>(res.error());
      };
      int status = 0;
      if (tls) {
        httplib::SSLClient client("127.0.0.1", server_->port());
        client.set_ca_cert_path(pki_.caFile().c_str());
        status = get(client);
      } else {
        httplib::ClientImpl client("127.0.0.1", server_->port());
        status = get(client);
      }
      const auto took = Clock::now() - started;
      EXPECT_EQ(status, 200) << "lookup " << i;
      EXPECT_LT(took, std::chrono::seconds(2)) << "lookup " << i;
    }
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  std::unique_ptr<CollectorServer> server_;
  std::thread thread_;
};

// Memory use must not grow with the sizes sent. Four connections send about 1000 × 8.2 KB ≈ 8 MB
// of headers each, and four send one 1 MiB header, about 37 MB in all. The check then allows
// growth of less than 20 MiB.
TEST_F(FrontDoor, HeaderFloodsGet431OrAClosedConnectionAndMemoryStaysFlat) {
  start({});
  std::string manyHeaders = "GET /api/ip HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) {
    manyHeaders += "X-Flood-" + std::to_string(i) + ": " + std::string(8192, 'a') + "\r\n";
  }
  manyHeaders += "\r\n";
  const std::string oneHuge =
      "GET /api/ip HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(1 << 20, 'b') + "\r\n\r\n";
  const std::size_t before = residentBytes();
  std::vector<std::thread> floods;
  for (int i = 0; i < 8; ++i) {
    // Even threads send the many-headers request and odd ones the single huge header. Both
    // operands are lvalue strings, so the reference binds to one of them without a copy.
    floods.emplace_back([this, &request = i % 2 == 0 ? manyHeaders : oneHuge] {
      const Socket socket(server_->port());
      socket.send(request);  // may fail part way: the server is allowed to close
      bool closed = false;
      const std::string reply = socket.receiveAll(std::chrono::seconds(5), closed);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 431") || (reply.empty() && closed))
          << reply.substr(0, 100);
      EXPECT_TRUE(closed);
    });
  }
  for (auto& flood : floods) {
    flood.join();
  }
  const std::size_t after = residentBytes();
  EXPECT_LT(after, before + (std::size_t{20} << 20)) << before << " -> " << after;
  // The server still answers.
  httplib::Client client("127.0.0.1", server_->port());
  auto res = client.Get("/api/ip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(FrontDoor, SlowHeadersDoNotStarveOtherClients) {
  CollectorOptions options;
  options.maxConnectionsPerAddress = 1000;
  start(options);
  std::vector<Socket> slow;
  for (int i = 0; i < 300; ++i) {
    slow.emplace_back(server_->port());
    ASSERT_GE(slow.back().fd, 0) << i;
  }
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    const std::string head = "GET /api/ip HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    // Once a second each socket gets the next byte of the head, which wraps around. The head
    // contains no blank line, so it never ends. Sleeping in 100 ms steps lets `done` stop the
    // thread quickly.
    for (std::size_t at = 0; !done; at = (at + 1) % head.size()) {
      for (const auto& socket : slow) {
        socket.send(std::string_view(head).substr(at, 1));
      }
      for (int i = 0; i < 10 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  expectPromptLookups(false);
  done = true;
  dripper.join();
}

TEST_F(FrontDoor, SilentTlsConnectionsDoNotStarveOtherClients) {
  CollectorOptions options;
  options.maxConnectionsPerAddress = 1000;
  options.tlsCert = pki_.certFile();
  options.tlsKey = pki_.keyFile();
  start(options);
  std::vector<Socket> silent;
  // These connections never start a TLS handshake. Lookups over TLS must still be answered within
  // 2 s.
  for (int i = 0; i < 300; ++i) {
    silent.emplace_back(server_->port());
    ASSERT_GE(silent.back().fd, 0) << i;
  }
  expectPromptLookups(true);
}

// The last request names its target in absolute form, which a server must take as its path.
TEST_F(FrontDoor, PipelinedRequestsGetTheirRepliesInOrder) {
  start({});
  const Socket socket(server_->port());
  // Three requests sent in one write. Each find starts at the previous match, so the replies must
  // come in order 200, 404, 200. The last request's Connection: close ends the connection.
  ASSERT_TRUE(socket.send(
      "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/missing HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET HTTPS://x:8443/api/ip HTTP/1.1\r\nHost: x:8443\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string replies = socket.receiveAll(std::chrono::seconds(5), closed);
  const auto first = replies.find("HTTP/1.1 200");
  const auto second = replies.find("HTTP/1.1 404", first);
  const auto third = replies.find("HTTP/1.1 200", second);
  EXPECT_EQ(first, 0U) << replies;
  EXPECT_NE(second, std::string::npos) << replies;
  EXPECT_NE(third, std::string::npos) << replies;
  EXPECT_TRUE(closed);
}

TEST_F(FrontDoor, AmbiguousBodyFramingGets400AndTheConnectionCloses) {
  start({});
  // Each framing is followed by a body and then a GET. If the server picked any reading of the
  // body and went on, the GET would show up as a 200, so a reply containing a 200 shows the
  // connection was not closed.
  const std::pair<const char*, const char*> cases[] = {
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "400"},
      {"Content-Length: 5\r\nContent-Length: 7\r\n", "400"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
      {"Content-Length: +5\r\n", "400"},
      {"Content-Length: 0x5\r\n", "400"},
      // Without chunked last the body's end is unknown; other codings are not understood.
      {"Transfer-Encoding: gzip\r\n", "400"},
      {"Transfer-Encoding: chunked, chunked\r\n", "400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501"},
  };
  for (const auto& [framing, status] : cases) {
    const Socket socket(server_->port());
    socket.send(std::string("POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/json\r\n") +
                framing + "\r\n{}xyz0\r\n\r\nGET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    const std::string reply = socket.receiveAll(std::chrono::seconds(5), closed);
    EXPECT_TRUE(reply.starts_with(std::string("HTTP/1.1 ") + status))
        << framing << reply.substr(0, 100);
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << framing;  // nothing more read
    EXPECT_TRUE(closed) << framing;
  }
}

// Stopping: new connections are closed unanswered, while a request already being read is still
// read to its end and answered, on a connection that then closes.
TEST_F(FrontDoor, WhileStoppingNewConnectionsCloseAndRequestsInFlightAreAnswered) {
  start({});
  const Socket inFlight(server_->port());
  // Expect: 100-continue makes the server send an interim reply once it has read the head, which
  // shows the request is in flight before stop is called.
  ASSERT_TRUE(inFlight.send(
      "POST /api/client_submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply says the head has been read: the request is in flight.
  std::string interim;
  const auto headRead = Clock::now() + std::chrono::seconds(5);
  while (interim.find("100 Continue") == std::string::npos && Clock::now() < headRead) {
    bool closed = false;
    interim += inFlight.receiveAll(std::chrono::milliseconds(50), closed);
    ASSERT_FALSE(closed) << interim;
  }
  ASSERT_NE(interim.find("100 Continue"), std::string::npos) << interim;
  ASSERT_TRUE(inFlight.send("{}"));

  server_->stop();
  bool refused = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // New connections are tried until one is closed without any reply.
  while (!refused && Clock::now() < deadline) {
    const Socket late(server_->port());
    if (late.fd < 0) {
      break;  // not even accepted any more
    }
    late.send("GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    refused = late.receiveAll(std::chrono::seconds(2), closed).empty() && closed;
  }
  EXPECT_TRUE(refused);

  // "{}xy" completes the declared four bytes but is not valid JSON, so the request is still
  // answered in full with 400 and Connection: close.
  ASSERT_TRUE(inFlight.send("xy"));  // "{}xy" is no report
  bool closed = false;
  const std::string reply = inFlight.receiveAll(std::chrono::seconds(5), closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply.substr(0, 200);
  EXPECT_TRUE(closed);
}

TEST_F(FrontDoor, ConnectionsPerAddressAreLimitedButNotForTrustedProxies) {
  CollectorOptions options;
  options.maxConnectionsPerAddress = 5;
  options.trustedProxies = {*parseCidr("127.0.0.2")};
  start(options);
  // An accepted connection answers; a refused one is closed at once.
  const auto answers = [](const Socket& socket) {
    if (!socket.send("GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
      return false;
    }
    bool closed = false;
    return socket.receiveAll(std::chrono::seconds(5), closed).starts_with("HTTP/1.1 200");
  };
  std::vector<Socket> held;
  for (int i = 0; i < 5; ++i) {
    held.emplace_back(server_->port(), "127.0.0.1");
  }
  // The pause gives the server time to accept and count all five before the sixth tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all five counted
  EXPECT_FALSE(answers(Socket(server_->port(), "127.0.0.1")));
  EXPECT_TRUE(answers(Socket(server_->port(), "127.0.0.3")));  // another address
  std::vector<Socket> proxied;
  // Twenty connections from the trusted proxy, four times the limit, and a further one still gets
  // an answer.
  for (int i = 0; i < 20; ++i) {
    proxied.emplace_back(server_->port(), "127.0.0.2");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(answers(Socket(server_->port(), "127.0.0.2")));
  held.pop_back();  // one closes: its place is free again
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(answers(Socket(server_->port(), "127.0.0.1")));
}

TEST_F(FrontDoor, EveryReplyOverTlsCarriesHsts) {
  CollectorOptions options;
  options.tlsCert = pki_.certFile();
  options.tlsKey = pki_.keyFile();
  start(options);
  httplib::SSLClient client("127.0.0.1", server_->port());
  client.set_ca_cert_path(pki_.caFile().c_str());
  for (const char* path : {"/api/ip", "/missing", "/login", "/static/dashboard.css"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    // 31536000 seconds is 365 × 86400, one year. The header must be on every kind of reply,
    // including 404s, static files and, further down, a 415 refusal.
    EXPECT_EQ(res->get_header_value("Strict-Transport-Security"), "max-age=31536000") << path;
  }
  auto refused = client.Post("/api/client_submit", "{}", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(refused->get_header_value("Strict-Transport-Security"), "max-age=31536000");
}

// A head sent one byte every 2 s never leaves the connection idle long enough for the idle
// timeout, yet it is closed once the head deadline has passed: at the default of 10 s, and at a
// shorter one set by the option. A head that makes it in time is answered, and the next request
// on the same connection gets a deadline of its own.
TEST_F(FrontDoor, ARequestHeadTrickledInIsClosedAtTheHeadDeadline) {
  start({});
  // Each pass sends one byte and then waits up to 2 s for a reply, so the connection is never idle
  // for long. The loop gives up 6 s after the expected deadline. The close must come no sooner
  // than the deadline and less than 3 s after it.
  const auto drip = [this](std::chrono::seconds expected) {
    const Socket socket(server_->port());
    const std::string head = "GET /api/ip HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
    const auto started = Clock::now();
    std::size_t at = 0;
    bool closed = false;
    while (!closed && Clock::now() - started < expected + std::chrono::seconds(6)) {
      socket.send(std::string_view(head).substr(at++ % head.size(), 1));
      const std::string reply = socket.receiveAll(std::chrono::seconds(2), closed);
      EXPECT_EQ(reply, "");
    }
    const auto took = Clock::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, expected);
    EXPECT_LT(took, expected + std::chrono::seconds(3));
  };
  drip(std::chrono::seconds(10));
  // The server is stopped, joined and reset before start runs again. Assigning to a thread that is
  // still joinable would terminate the program.
  server_->stop();
  thread_.join();
  server_.reset();

  CollectorOptions options;
  options.headTimeoutSeconds = 3;
  start(options);
  drip(std::chrono::seconds(3));
  // Two requests on one connection, 2 s apart: each head is timed on its own.
  const Socket socket(server_->port());
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(socket.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    const std::string reply = socket.receiveAll(std::chrono::milliseconds(500), closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << i << ": " << reply;
    EXPECT_FALSE(closed) << i;
  }
}

// Behind a proxy that serves HTTPS and speaks plain HTTP to the collector, the browser still gets
// secure cookies and HSTS, declared by the public address.
TEST_F(FrontDoor, AnHttpsPublicUrlMakesCookiesSecureAndSendsHstsWithoutTls) {
  CollectorOptions options;
  options.publicUrl = "https://netcheck.example.edu.cn";
  start(options);
  std::string password;
  // The collector generated an admin password and wrote it to a file, 20 characters long.
  std::getline(std::ifstream(server_->generatedAdminPasswordFile()), password);
  ASSERT_EQ(password.size(), 20U);
  httplib::Client client("127.0.0.1", server_->port());
  auto form = client.Get("/login");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  const std::string loginCookie = form->get_header_value("Set-Cookie");
  EXPECT_NE(loginCookie.find("; Secure"), std::string::npos) << loginCookie;
  std::smatch csrf;
  ASSERT_TRUE(
      std::regex_search(form->body, csrf, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")));
  // Only the cookie's name=value part, up to the first ';', is sent back, along with the form's
  // CSRF token.
  auto loggedIn = client.Post("/login", {{"Cookie", loginCookie.substr(0, loginCookie.find(';'))}},
                              httplib::Params{{"csrf", csrf[1].str()}, {"password", password}});
  ASSERT_TRUE(loggedIn);
  EXPECT_EQ(loggedIn->status, 303);
  std::string session;
  for (std::size_t i = 0; i < loggedIn->get_header_value_count("Set-Cookie"); ++i) {
    const std::string cookie = loggedIn->get_header_value("Set-Cookie", i);
    // Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain, so both attributes
    // are checked even though the connection is plain HTTP.
    if (cookie.starts_with("__Host-nc_session=")) {
      session = cookie;
    }
  }
  EXPECT_NE(session.find("; Secure"), std::string::npos) << session;
  EXPECT_NE(session.find("; Path=/;"), std::string::npos) << session;
  // The session cookie alone opens the dashboard overview, and that reply carries HSTS too.
  auto overview = client.Get("/", {{"Cookie", session.substr(0, session.find(';'))}});
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  EXPECT_EQ(overview->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  auto lookup = client.Get("/api/ip");
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->get_header_value("Strict-Transport-Security"), "max-age=31536000");
}

}  // namespace
}  // namespace netcheck
