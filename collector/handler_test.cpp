// The collector's replies, driven over HTTP against an in-process server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector_server.h"
#include "common/record/client_data.h"
#include "testing/collector/processes.h"
#include "testing/common/prerequisite.h"
#include "testing/common/raw_http.h"

namespace netcheck {
namespace {

// Only the school varies between calls, so a test can change that one field and keep every other
// field fixed. The last field pairs an address with a parenthesised label, and
// AcceptedReportIsStoredWithItsContextAndAnalysis expects that label back as dnsCarriers.
ClientData sampleRecord(const std::string& school = "第一中学") {
  return {school,
          "192.168.1.23",
          "127.0.0.1",
          "192.168.1.1",
          "en0|192.168.1.23|192.168.1.1",
          "Routing tables\n\nInternet:\nDestination Gateway Flags Netif\ndefault 192.168.1.1 UGScg "
          "en0\n",
          "en0 (192.168.1.23)",
          "218.0.0.189 (电信)"};
}

// A store whose database is gone.
class BrokenStore final : public ReportSink {
 public:
  // Fails on every call. It clears ids and sets an error, so StoreFailureGets503NotSuccess can
  // check that a refused write becomes a 503 and not a success reply.
  bool insert(std::span<const ReportRow>, std::vector<std::int64_t>& ids,
              std::string& error) override {
    ids.clear();
    error = "disk I/O error";
    return false;
  }
};

// Each test calls start once with its own options. TearDown only stops and joins when start got as
// far as creating a server.
class CollectorHandlers : public ::testing::Test {
 protected:
  // When a writer is passed in, no SQLite handles are opened, so reader_ and the dashboard reader
  // stay null. Such tests must not call stored(), because it dereferences reader_.
  void start(CollectorOptions options, std::unique_ptr<ReportSink> writer = nullptr) {
    options.listenHost = "127.0.0.1";
    // Port 0 lets the system choose a free port. Clients learn it afterwards from server_->port().
    options.listenPort = 0;
    options.db = "sqlite:" + dir_.path() + "/reports.db";
    std::string error;
    std::unique_ptr<Store> dashboardReader;
    // Two handles are opened on the same file: the server writes through one, and the test reads
    // back through the other.
    if (!writer) {
      writer = openSqliteStore(dir_.path() + "/reports.db", error);
      ASSERT_TRUE(writer) << error;
      reader_ = openSqliteStore(dir_.path() + "/reports.db", error);
      ASSERT_TRUE(reader_) << error;
      dashboardReader = reader_->openReader(error);
    }
    // The dashboard is not under test here: a cheap password hash keeps each case fast.
    DashboardSettings dashboard = dashboardSettingsFor(options);
    dashboard.passwordHashIterations = 1000;
    server_ = CollectorServer::create(options, std::move(writer), std::move(dashboardReader),
                                      std::nullopt, error, dashboard);
    ASSERT_TRUE(server_) << error;
    // run() blocks, so it gets its own thread. TearDown must call stop() before joining it, or the
    // join would never return.
    thread_ = std::thread([this] { server_->run(); });
    // The client is built only after create(), because the chosen port is not known before then.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }

  httplib::Result submit(const std::string& body,
                         const std::string& contentType = "application/json") {
    // Every submission goes to the same route, labelled JSON unless a test passes another type.
    return client_->Post("/api/client_submit", body, contentType.c_str());
  }

  std::vector<StoredReport> stored() {
    std::vector<StoredReport> rows;
    std::string error;
    // Reads up to 1000 rows after id 0, which covers every row these tests write. The tests index
    // the result in submission order. EXPECT, unlike ASSERT, still returns whatever rows were
    // read.
    EXPECT_TRUE(reader_->listAfter(0, 1000, rows, error)) << error;
    return rows;
  }

  // Members are destroyed in reverse order: client_, thread_, reader_, server_, then the temporary
  // directory that holds the database.
  testing::TempDir dir_;
  std::unique_ptr<CollectorServer> server_;
  std::unique_ptr<Store> reader_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// Sends `head` and then `body` one byte per `pause`, stopping once the server answers; the reply up
// to the server's close (empty when the connection failed).
struct RawReply {
  // Every byte received until the server closes the connection or recv fails.
  std::string text;
  // Time from just before the socket is created to the first chunk received. It stays zero when
  // nothing arrives.
  std::chrono::steady_clock::duration firstByte{};
  // Time until recv returns 0 or a non-EINTR error, which means the server closed the connection.
  std::chrono::steady_clock::duration closed{};
};
RawReply rawExchange(int port, const std::string& head, const std::string& body,
                     std::chrono::milliseconds pause) {
  RawReply out;
  const auto started = std::chrono::steady_clock::now();
  // The socket result is not checked separately. A failed socket makes connect fail too, and an
  // empty reply comes back.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  for (char c : body) {
    pollfd pfd{fd, POLLIN, 0};
    // Before each byte, poll waits up to `pause` for anything readable. A reply or a close stops
    // the upload, and so does a failed send. With a 200 ms pause, a 1000-byte body would take
    // about 200 s if never answered.
    if (poll(&pfd, 1, static_cast<int>(pause.count())) > 0 || send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      break;
    }
  }
  char chunk[4096];
  ssize_t n = 0;
  // An orderly close (0) or a real error ends the read. EINTR is retried.
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) {
      continue;
    }
    if (out.text.empty()) {
      out.firstByte = std::chrono::steady_clock::now() - started;
    }
    out.text.append(chunk, static_cast<std::size_t>(n));
  }
  out.closed = std::chrono::steady_clock::now() - started;
  close(fd);
  return out;
}

// No proxies are trusted, so X-Forwarded-For is ignored and the answer is the peer's own loopback
// address.
TEST_F(CollectorHandlers, AddressLookupAnswersThePeerAndTrustsOnlyListedProxies) {
  start({});
  auto res = client_->Get("/api/ip", {{"X-Forwarded-For", "198.51.100.7"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"~({"ip":"127.0.0.1"})~");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(res->has_header("Strict-Transport-Security"));  // only over TLS
}

TEST_F(CollectorHandlers, AddressLookupBehindATrustedProxy) {
  CollectorOptions options;
  // This range covers the test client's peer address, so its forwarding header is believed.
  options.trustedProxies = {*parseCidr("127.0.0.0/8")};
  start(options);
  // Of the two listed addresses, the rightmost one, added nearest the trusted proxy, is expected
  // back, not the leftmost.
  auto res = client_->Get("/api/ip", {{"X-Forwarded-For", "203.0.113.1, 198.51.100.7"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"~({"ip":"198.51.100.7"})~");
}

TEST_F(CollectorHandlers, AcceptedReportIsStoredWithItsContextAndAnalysis) {
  start({});
  const std::string body = encodeClientData(sampleRecord());
  // Drops the encoding's closing brace and adds an unknown key. The report must still be accepted,
  // and the extra key is not a stored field.
  const std::string withExtra = body.substr(0, body.size() - 1) + R"~(,"agent_build":"x"})~";
  httplib::Headers headers = {{"User-Agent", "curl/7.88.1"}};
  auto res = client_->Post("/api/client_submit", headers, withExtra, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1U);
  // The reply carries the id that the stored row was given.
  EXPECT_EQ(res->body, "{\"id\":" + std::to_string(rows[0].id) + "}");
  const auto& row = rows[0].row;
  EXPECT_EQ(row.clientData.School, "第一中学");
  EXPECT_EQ(row.clientData.Routes, sampleRecord().Routes);
  EXPECT_EQ(row.sourceIp, "127.0.0.1");
  EXPECT_EQ(row.userAgent, "curl/7.88.1");
  EXPECT_EQ(row.analysis.dnsCarriers, "电信");
  EXPECT_TRUE(row.analysis.privateDnsOnly);
  EXPECT_FALSE(row.analysis.publicIpMismatch);
  // A length of 27 that ends in Z pins down one exact UTC timestamp layout.
  EXPECT_EQ(row.receivedAt.size(), 27U);
  EXPECT_EQ(row.receivedAt.back(), 'Z');
}

TEST_F(CollectorHandlers, SqlMetacharactersAndOddTextAreStoredVerbatim) {
  start({});
  // The strings hold SQL quotes and comments, placeholder forms, LIKE wildcards, a tab, a line
  // separator and HTML. Each must come back byte for byte.
  const std::vector<std::string> schools = {
      "'; DROP TABLE reports; --", "Robert'); DELETE FROM reports WHERE ('1'='1", "\" OR 1=1 --",
      "%_\\ \t$1 ?1 :name", "学校\u2028<script>&amp;"};
  for (const auto& school : schools) {
    auto res = submit(encodeClientData(sampleRecord(school)));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << school;
  }
  const auto rows = stored();
  ASSERT_EQ(rows.size(), schools.size());
  for (std::size_t i = 0; i < schools.size(); ++i) {
    EXPECT_EQ(rows[i].row.clientData.School, schools[i]);
  }
}

TEST_F(CollectorHandlers, MalformedBodiesGet400NamingTheFaultAndAreNotStored) {
  start({});
  const std::string good = encodeClientData(sampleRecord());
  // The good body without its closing brace, used both as an unterminated object and as a base for
  // adding keys.
  const std::string open = good.substr(0, good.size() - 1);
  // In the capitalised-key case, good.substr(9) skips `{"school"`, which is 9 characters. The
  // first key is swapped for "School", which shows that key matching is case-sensitive. The 5000
  // brackets exceed the nesting limit, and the bytes \xff\xfe are not valid UTF-8.
  const struct {
    std::string body;
    std::string messagePart;
  } cases[] = {
      {"", "JSON 对象"},
      {"not json", "JSON 对象"},
      {open, "JSON"},
      {R"~({"school":"x"})~", "缺少字段: local_ip"},
      {open + R"~(,"school":"twice"})~", "字段重复: school"},
      {"{\"School\"" + good.substr(9), "缺少字段: school"},  // key in another case
      {open + R"~(,"x":"\q"})~", "转义"},
      {open + R"~(,"x":"\ud83d\uZZZZ"})~", "转义"},
      {"{\"school\":\"\xff\xfe\"" + good.substr(good.find(',')), "UTF-8"},
      {open + ",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}", "嵌套过深"},
      {R"~({"school":["a"],"local_ip":""})~", "字段必须是字符串: school"},
  };
  for (const auto& c : cases) {
    auto res = submit(c.body);
    ASSERT_TRUE(res) << c.body.substr(0, 80);
    EXPECT_EQ(res->status, 400) << c.body.substr(0, 80);
    // Every 400 shares one common message, followed by the specific part the case names.
    EXPECT_NE(res->body.find("上报内容无效"), std::string::npos);
    EXPECT_NE(res->body.find(c.messagePart), std::string::npos) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // No malformed body reaches the store.
  EXPECT_TRUE(stored().empty());
}

TEST_F(CollectorHandlers, OtherContentTypesGet415) {
  start({});
  const std::string body = encodeClientData(sampleRecord());
  // "application/jsonx" shows that the type must match as a whole, not as a prefix.
  for (const char* type :
       {"text/plain", "application/x-www-form-urlencoded", "application/jsonx"}) {
    auto res = submit(body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415) << type;
    EXPECT_NE(res->body.find("application/json"), std::string::npos);
  }
  // Parameters after the semicolon and letter case do not affect the match.
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON"}) {
    auto res = submit(body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << type;
  }
  EXPECT_EQ(stored().size(), 2U);
}

TEST_F(CollectorHandlers, BodiesOverTheLimitGet413) {
  CollectorOptions options;
  // The body timeout bounds how long the never-ending chunked upload below could hang. The test
  // needs the cut within 2 s, so it is the size bound, not this timeout, that must end it.
  options.bodyTimeoutSeconds = 5;  // a body waited for in vain ends the connection soon
  start(options);
  // A little under the limit, the bulk in a key that is not a field: accepted.
  std::string near = encodeClientData(sampleRecord());
  near.pop_back();
  // Length check: the total is near.size() + 12 for `,"padding":"` + the padding + 2 for `"}`,
  // which comes to kMaxBodyBytes − 386, just under the limit.
  near += ",\"padding\":\"" + std::string(kMaxBodyBytes - near.size() - 400, 'p') + "\"}";
  auto res = submit(near);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  // Nobody here is logged in: a body announced over the route's bound is refused from the head
  // alone, on every route, and one sent chunked (here never ended) has its connection cut as soon
  // as it passes the bound, long before the body's time is up; neither is read on to its end.
  for (const char* path : {"/api/client_submit", "/login", "/roster"}) {
    SCOPED_TRACE(path);
    // No Content-Type is sent, so the refusal can rest only on the length or the size of the
    // chunked stream.
    const std::string post = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\n";
    const auto announced = rawExchange(
        server_->port(), post + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
        "", {});
    EXPECT_EQ(announced.text.rfind("HTTP/1.1 413", 0), 0U) << announced.text.substr(0, 200);
    // A reply within one second shows that the server did not wait for a body that never comes.
    EXPECT_LT(announced.firstByte, std::chrono::seconds(1));

    std::string chunks;
    const std::string piece(std::size_t{16} * 1024, 'x');
    // Each piece is framed as a 0x4000 = 16384-byte chunk. Pieces are added until the stream is
    // two pieces past the limit, and no final zero-length chunk is sent.
    while (chunks.size() < kMaxBodyBytes + 2 * piece.size()) {
      chunks += "4000\r\n" + piece + "\r\n";
    }
    const auto cut = testing::sendUntilAnswered(
        server_->port(), post + "Transfer-Encoding: chunked\r\n\r\n", chunks);
    // The connection must be closed within 2 s, well before the 5 s body timeout, and without any
    // 2xx status.
    EXPECT_TRUE(cut.closed);
    EXPECT_LT(cut.closedAfter, std::chrono::seconds(2));
    EXPECT_EQ(cut.text.find("HTTP/1.1 2"), std::string::npos) << cut.text;
  }

  // Far beyond any report: refused from the Content-Length alone, before the body is read.
  const std::string head =
      "POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n";
  // 1073741824 is 2^30, one GiB, far past any accepted size.
  const auto reply = rawExchange(server_->port(), head, "", {});
  EXPECT_EQ(reply.text.rfind("HTTP/1.1 413", 0), 0U) << reply.text.substr(0, 200);
  // Only the near-limit report from the start of the test was stored.
  EXPECT_EQ(stored().size(), 1U);
}

// A path is cut at a NUL when it is handed on as C text: "/api/ip%00.zip" would be answered as
// "/api/ip". Such a target is no request at all.
TEST_F(CollectorHandlers, AnEncodedNulInTheTargetGets400) {
  start({});
  // Encoded NULs at the end, after a suffix, in the query and in the middle of the path each make
  // the request invalid.
  for (const std::string target :
       {"/api/ip%00.zip", "/get/macos%00.zip", "/api/ip%00", "/api/ip?x=%00", "/api/%00/ip"}) {
    const auto reply =
        rawExchange(server_->port(),
                    "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "", {});
    EXPECT_EQ(reply.text.rfind("HTTP/1.1 400", 0), 0U) << target << ": " << reply.text;
  }
  // An encoded byte that is not NUL is still an ordinary part of a path.
  const auto ok = rawExchange(
      server_->port(), "GET /api/i%70 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "", {});
  EXPECT_EQ(ok.text.rfind("HTTP/1.1 200", 0), 0U) << ok.text;
  // After the raw connections, an ordinary client request is still answered.
  auto res = client_->Get("/api/ip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(CollectorHandlers, OneAddressSubmittingTooOftenGets429) {
  CollectorOptions options;
  options.rateLimit = 3;
  start(options);
  const std::string body = encodeClientData(sampleRecord());
  // Three quick submissions use up the limit of 3, and the fourth is refused.
  for (int i = 0; i < 3; ++i) {
    auto res = submit(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  auto res = submit(body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_NE(res->body.find("频繁"), std::string::npos);
  // The refused submission is not stored.
  EXPECT_EQ(stored().size(), 3U);
}

TEST_F(CollectorHandlers, PastItsDailyQuotaAnAddressGets429AndTheLogSaysSoOnce) {
  CollectorOptions options;
  options.dailyQuota = 2;
  // Addresses in this range are never held to the daily quota.
  options.quotaExempt = {*parseCidr("192.0.2.0/24")};
  options.trustedProxies = {*parseCidr("127.0.0.0/8")};  // each request names its client
  start(options);
  const std::string body = encodeClientData(sampleRecord());
  // Returns the status, or −1 when no reply came.
  auto from = [&](const char* address) {
    auto res = client_->Post("/api/client_submit", {{"X-Forwarded-For", address}}, body,
                             "application/json");
    return res ? res->status : -1;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(from("198.51.100.7"), 200);
  EXPECT_EQ(from("198.51.100.7"), 200);
  // The third submission from the same address exceeds the quota of 2.
  EXPECT_EQ(from("198.51.100.7"), 429);
  EXPECT_EQ(from("198.51.100.7"), 429);
  EXPECT_EQ(from("198.51.100.8"), 200);  // another address is unaffected
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(from("192.0.2.5"), 200) << i;  // exempt
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto said = log.find("daily quota reached for 198.51.100.7");
  ASSERT_NE(said, std::string::npos) << log;
  // Two refusals, but only one log line.
  EXPECT_EQ(log.find("daily quota reached", said + 1), std::string::npos) << log;
  // 2 from the first address, 1 from the second and 4 from the exempt one make 7 stored rows.
  EXPECT_EQ(stored().size(), 7U);
}

// The database on a small file system of its own: below the floor submissions get 503, once space
// is freed they get 200, and every report acknowledged is there.
TEST_F(CollectorHandlers, BelowTheFreeDiskFloorSubmissionsGet503UntilSpaceIsFreed) {
  if (geteuid() != 0) {
    NETCHECK_MISSING_PREREQUISITE() << "mounting a tmpfs needs root";
  }
  // A 16 MiB tmpfs over the test directory puts the database's free space under the test's
  // control.
  ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0)
      << std::strerror(errno);
  // MNT_DETACH lets the unmount succeed while the server still holds the database open. TearDown
  // runs after this destructor.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir_.path()};
  CollectorOptions options;
  // 8 MiB floor.
  options.minFreeDiskBytes = std::uint64_t{8} << 20;
  start(options);
  const std::string body = encodeClientData(sampleRecord());
  std::vector<std::int64_t> acknowledged;
  auto submitOne = [&] {
    auto res = submit(body);
    if (res && res->status == 200) {
      // substr(6) skips `{"id":`, and stoll stops at the closing brace.
      acknowledged.push_back(std::stoll(res->body.substr(6)));  // {"id":N}
    }
    return res ? res->status : -1;
  };
  EXPECT_EQ(submitOne(), 200);

  // Leave less than the floor free, and give the writer's cached reading time to expire.
  const std::string ballast = dir_.path() + "/ballast";
  {
    std::ofstream out(ballast, std::ios::binary);
    // 10 MiB of ballast on a 16 MiB file system leaves less than 6 MiB free, under the 8 MiB
    // floor.
    out << std::string(std::size_t{10} << 20, 'b');
    ASSERT_TRUE(out.flush()) << "could not fill the file system";
  }
  // 1200 ms is longer than DiskFloor's default one-second recheck, so the next submission reads
  // the file system afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(submitOne(), 503) << i;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto said = log.find("below --min-free-disk");
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_EQ(log.find("below --min-free-disk", said + 1), std::string::npos) << log;
  // The crossing is logged once, not once per refused report.
  EXPECT_EQ(log.find("not stored"), std::string::npos) << log;  // said once, not per report
  // The reports already stored stay readable.
  EXPECT_EQ(stored().size(), 1U);

  std::filesystem::remove(ballast);
  // Another wait past the recheck, so that the freed space is seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(submitOne(), 200);
  EXPECT_EQ(submitOne(), 200);
  std::vector<std::int64_t> ids;
  for (const auto& report : stored()) {
    ids.push_back(report.id);
  }
  std::sort(ids.begin(), ids.end());
  // The stored ids, sorted, equal exactly the ids acknowledged with 200: none lost and none extra.
  EXPECT_EQ(ids, acknowledged);
}

TEST_F(CollectorHandlers, StoreFailureGets503NotSuccess) {
  // With a writer passed in, reader_ stays null, so this test never calls stored().
  start({}, std::make_unique<BrokenStore>());
  auto res = submit(encodeClientData(sampleRecord()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find("无法保存"), std::string::npos);
}

TEST_F(CollectorHandlers, SlowBodyIsCutOffAtTheBodyTimeout) {
  CollectorOptions options;
  options.bodyTimeoutSeconds = 1;
  // The read timeout is longer than the 200 ms gaps between bytes, so only the one-second body
  // deadline can end the upload.
  options.readTimeoutSeconds = 5;
  start(options);
  const std::string body = encodeClientData(sampleRecord());
  const std::string head =
      "POST /api/client_submit HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // One byte every 200 ms keeps the connection from ever being idle; the whole body would take
  // far longer than the one second allowed. A reply cannot be sent in the middle of a body, so
  // the connection is closed at the deadline; the client sees the upload fail.
  const auto reply = rawExchange(server_->port(), head, body, std::chrono::milliseconds(200));
  // The server sends nothing before closing.
  EXPECT_EQ(reply.text, "");
  // The close comes at the one-second deadline, with under two seconds of slack.
  EXPECT_GE(reply.closed, std::chrono::seconds(1));
  EXPECT_LT(reply.closed, std::chrono::seconds(3));
  EXPECT_TRUE(stored().empty());
}

// windowBits 15 + 16: gzip.
std::string gzipText(const std::string& text) {
  // A zeroed stream makes zlib use its default allocators.
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the largest output this input can give, so a single Z_FINISH call can complete
  // the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Trims the buffer to what deflate actually wrote.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_F(CollectorHandlers, CompressedBodiesAreDecodedAndBadOnesRefused) {
  start({});
  const std::string body = encodeClientData(sampleRecord());
  std::string corrupt = gzipText(body);
  // Flips some bits of the middle byte, so the compressed stream no longer decodes to a valid,
  // intact body.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5a);
  // 64 MiB of spaces packs into some 64 KiB: refused without being held whole.
  const std::string bomb = gzipText(std::string(std::size_t{64} << 20, ' '));
  const struct {
    std::string encoding;
    std::string body;
    int status;
  } cases[] = {
      {"gzip", gzipText(body), 200}, {"GZIP", gzipText(body), 200}, {"identity", body, 200},
      {"gzip", corrupt, 400},        {"gzip", body, 400},           {"br", "not brotli", 400},
      {"compress", body, 415},       {"gzip", bomb, 413},
  };
  for (const auto& c : cases) {
    auto res = client_->Post("/api/client_submit", {{"Content-Encoding", c.encoding}}, c.body,
                             "application/json");
    ASSERT_TRUE(res) << c.encoding;
    EXPECT_EQ(res->status, c.status) << c.encoding << ": " << res->body;
  }
  const auto rows = stored();
  // The first three cases are the only ones accepted.
  ASSERT_EQ(rows.size(), 3U);
  // Re-encoding the stored record gives back the uncompressed body, which shows that the decoded
  // form is what is kept.
  EXPECT_EQ(encodeClientData(rows[0].row.clientData), body);  // the decoded body is what is kept
}

// Sums the main database file and its WAL. A file that does not exist counts as 0.
std::uintmax_t databaseBytes(const std::string& dir) {
  std::uintmax_t total = 0;
  for (const char* name : {"/reports.db", "/reports.db-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir + name, error);
    total += error ? 0 : size;
  }
  return total;
}

// Small gzip bodies that inflate to fields past their limits are refused before anything is
// queued: the database does not grow with them.
TEST_F(CollectorHandlers, FieldsOverTheirLimitsGet413AndCostNoDisk) {
  start({});
  auto res = submit(encodeClientData(sampleRecord()));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto before = databaseBytes(dir_.path());

  std::vector<std::pair<std::string, ClientData>> attempts;
  // For each field, a value one character past that field's limit.
  for (const auto& field : kClientDataFields) {
    ClientData record = sampleRecord();
    record.*field.member = std::string(field.limit + 1, 'x');
    attempts.emplace_back(std::string(field.key), record);
  }
  ClientData spaces = sampleRecord(std::string(1000, ' '));
  attempts.emplace_back("school of white space", spaces);
  std::string twoHundredOne;
  // 201 copies of a three-byte UTF-8 character: 603 bytes, but 201 characters, one over a
  // 200-character bound.
  for (int i = 0; i < 201; ++i) {
    twoHundredOne += "中";
  }
  attempts.emplace_back("school of 201 characters", sampleRecord(twoHundredOne));
  // Three rounds, so that any per-refusal disk growth would add up past the bound.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, record] : attempts) {
      const std::string packed = gzipText(encodeClientData(record));
      // Every oversized record compresses to under 1000 bytes, so the refusal must come from the
      // decoded size.
      EXPECT_LT(packed.size(), 1000U) << name;
      auto refused = client_->Post("/api/client_submit", {{"Content-Encoding", "gzip"}}, packed,
                                   "application/json");
      ASSERT_TRUE(refused) << name;
      EXPECT_EQ(refused->status, 413) << name;
      EXPECT_EQ(refused->get_header_value("Content-Type").rfind("text/plain", 0), 0U) << name;
      EXPECT_FALSE(refused->body.empty()) << name;
    }
  }
  const auto after = databaseBytes(dir_.path());
  // Allows under 1 KiB of growth for each of the refusals in the three rounds.
  EXPECT_LT(after - before, 1024U * 3 * attempts.size()) << before << " -> " << after;
  EXPECT_EQ(stored().size(), 1U);
}

TEST_F(CollectorHandlers, UnknownPathGets404WithAMessage) {
  start({});
  // An unknown path under /api still gets a 404 with a body.
  auto res = client_->Get("/api/other");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->body.empty());
}

TEST_F(CollectorHandlers, AKnownPathAskedWithAnotherMethodGets405NamingTheAllowedOnes) {
  start({});
  auto get = client_->Get("/api/client_submit");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // The Allow header lists only the method this route accepts.
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  auto post = client_->Post("/api/ip", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // The address route accepts GET and HEAD.
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  EXPECT_FALSE(post->body.empty());
}

}  // namespace
}  // namespace netcheck
