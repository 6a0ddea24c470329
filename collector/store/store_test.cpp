// One suite, run against both stores: SQLite in a temporary folder and a throw-away PostgreSQL
// server started from the system's packages.
#include "collector/store/store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collector/ingest/batch_writer.h"
#include "collector/store/pg_connection.h"
#include "collector/store/pg_handles.h"
#include "collector/store/sqlite_handles.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

ReportRow sampleRow(const std::string& school) {
  ReportRow row;
  row.clientData = {.School = school,
                    .LocalIP = "192.168.1.23",
                    .PublicIP = "203.0.113.7",
                    .ConfiguredDNS = "192.168.1.1",
                    .InterfacesInfo = "en0|192.168.1.23|192.168.1.1",
                    .Routes = std::string(4096, 'r') + "\n",
                    .OutboundIF = "en0 (192.168.1.23)",
                    .C4Result = "218.0.0.189 (电信)"};
  row.receivedAt = utcTimestampNow();
  row.sourceIp = "203.0.113.7";
  row.userAgent = "curl/7.88.1";
  row.analysis.dnsCarriers = "电信";
  row.analysis.exitCarrier = "联通";
  row.analysis.privateDnsOnly = true;
  row.analysis.dnsCarrierMismatch = true;
  return row;
}

class ReportStoreSuite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Each test gets a database of its own.
    std::string reason;
    const auto location = testing::freshStoreLocation(GetParam(), "suite", dir_.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    location_ = *location;
    ASSERT_FALSE(location_.empty());
  }

  std::unique_ptr<Store> open() {
    auto store = openStore(location_, error_);
    EXPECT_TRUE(store) << error_;
    return store;
  }

  std::vector<StoredReport> all(Store& store) {
    std::vector<StoredReport> rows;
    EXPECT_TRUE(store.listAfter(0, 1000000, rows, error_)) << error_;
    return rows;
  }

  testing::TempDir dir_;
  std::string location_;
  std::string error_;
};

TEST_P(ReportStoreSuite, RoundTripsEveryColumnVerbatim) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schemaVersion(), 8);
  std::vector<ReportRow> rows = {sampleRow("第一中学"), sampleRow("'); DROP TABLE reports; --"),
                                 sampleRow("$1 ? :a \\ % _ \" \t\n\u2028 😀")};
  rows[1].analysis = {};
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store->insert(rows, ids, error_)) << error_;
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  const auto stored = all(*store);
  ASSERT_EQ(stored.size(), 3U);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(stored[i].id, ids[i]);
    EXPECT_EQ(reportTexts(stored[i].row), reportTexts(rows[i])) << i;
    EXPECT_EQ(reportFlags(stored[i].row), reportFlags(rows[i])) << i;
  }
  std::vector<StoredReport> page;
  ASSERT_TRUE(store->listAfter(ids[0], 1, page, error_));
  ASSERT_EQ(page.size(), 1U);
  EXPECT_EQ(page[0].id, ids[1]);
}

// A school name far past the btree's row limit (2,704 bytes), which PostgreSQL's index on school
// refuses; text that does not compress, so that it cannot squeeze under the limit. SQLite has no
// such limit and keeps it.
TEST_P(ReportStoreSuite, ARowTheDatabaseRefusesFailsAloneAndTheRestOfItsBatchIsStored) {
  auto store = open();
  ASSERT_TRUE(store);
  std::string huge;
  std::uint32_t state = 12345;
  while (huge.size() < 8000) {
    state = state * 1103515245U + 12345U;
    huge += static_cast<char>('a' + (state >> 16) % 26);
  }
  std::vector<ReportRow> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back(sampleRow("school " + std::to_string(i)));
    if (i == 14) {
      rows.push_back(sampleRow(huge));
    }
  }
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store->insert(rows, ids, error_)) << error_;
  ASSERT_EQ(ids.size(), 31U);
  const bool refuses = GetParam() == "postgresql";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i] == 0, refuses && i == 15) << i;
  }
  if (refuses) {
    EXPECT_NE(error_.find("index row size"), std::string::npos) << error_;
  }
  const auto stored = all(*store);
  EXPECT_EQ(stored.size(), refuses ? 30U : 31U);
  ReportSummary summary;
  ASSERT_TRUE(store->summarize(summary, error_)) << error_;
  EXPECT_EQ(summary.reports, refuses ? 30 : 31);
}

TEST_P(ReportStoreSuite, ReopeningKeepsDataAndAppliesNoMigrationTwice) {
  std::vector<std::int64_t> ids;
  {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<ReportRow> rows = {sampleRow("a")};
    ASSERT_TRUE(store->insert(rows, ids, error_)) << error_;
  }
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->schemaVersion(), 8);
  EXPECT_EQ(all(*again).size(), 1U);
}

TEST_P(ReportStoreSuite, SeveralWritersAtOnceLoseAndDoubleNothing) {
  constexpr int kWriters = 4;
  constexpr int kBatches = 25;
  std::vector<std::vector<std::int64_t>> idsPerWriter(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::string error;
      auto store = openStore(location_, error);
      ASSERT_TRUE(store) << error;
      for (int b = 0; b < kBatches; ++b) {
        std::vector<ReportRow> rows = {sampleRow("w" + std::to_string(w) + "-" + std::to_string(b)),
                                       sampleRow("second")};
        std::vector<std::int64_t> ids;
        ASSERT_TRUE(store->insert(rows, ids, error)) << error;
        idsPerWriter[static_cast<std::size_t>(w)].insert(
            idsPerWriter[static_cast<std::size_t>(w)].end(), ids.begin(), ids.end());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::int64_t> acknowledged;
  for (const auto& ids : idsPerWriter) {
    acknowledged.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kWriters * kBatches * 2));
  auto store = open();
  ASSERT_TRUE(store);
  std::set<std::int64_t> stored;
  for (const auto& r : all(*store)) {
    stored.insert(r.id);
  }
  EXPECT_EQ(stored, acknowledged);
}

TEST_P(ReportStoreSuite, BatchWriterGivesEachRowItsCommittedId) {
  auto store = open();
  ASSERT_TRUE(store);
  BatchWriter writer(*store, {});
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  std::vector<std::pair<std::int64_t, std::string>> acknowledged;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string school = std::to_string(t) + "/" + std::to_string(i);
        auto outcome = writer.submit(sampleRow(school), std::chrono::seconds(30));
        ASSERT_TRUE(outcome.id) << outcome.error;
        std::lock_guard lock(mutex);
        acknowledged.emplace_back(*outcome.id, school);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  writer.stop();
  auto reader = open();
  ASSERT_TRUE(reader);
  const auto stored = all(*reader);
  ASSERT_EQ(stored.size(), acknowledged.size());
  std::map<std::int64_t, std::string> byId;
  for (const auto& r : stored) {
    byId[r.id] = r.row.clientData.School;
  }
  for (const auto& [id, school] : acknowledged) {
    EXPECT_EQ(byId[id], school);  // the id handed back names this very row
  }
  EXPECT_FALSE(writer.submit(sampleRow("late"), std::chrono::seconds(1)).id);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReportStoreSuite, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

TEST(OpenReportStore, RefusesUnknownLocations) {
  std::string error;
  EXPECT_FALSE(openStore("mysql://x", error));
  EXPECT_NE(error.find("sqlite:PATH"), std::string::npos);
  EXPECT_FALSE(openStore("sqlite:", error));
  EXPECT_FALSE(openStore("sqlite:/nonexistent-dir/x.db", error));
}

// A new file that another connection is still setting up (here it holds the write lock in the
// rollback journal) makes SQLite refuse the switch to the WAL journal at once, busy timeout or not.
// Two writers started together on a new file met exactly that.
TEST(OpenReportStore, WaitsForAnotherConnectionSettingUpANewSqliteFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/new.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  db::SqliteDb holder(raw);
  ASSERT_EQ(sqlite3_exec(holder.get(), "CREATE TABLE other (x); BEGIN IMMEDIATE", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  std::string error;
  auto store = openStore("sqlite:" + path, error);
  release.join();
  ASSERT_TRUE(store) << error;
  std::vector<ReportRow> rows = {sampleRow("after the wait")};
  std::vector<std::int64_t> ids;
  EXPECT_TRUE(store->insert(rows, ids, error)) << error;
  EXPECT_EQ(ids.size(), 1U);
}

TEST(RedactDatabaseLocation, HidesEveryPasswordAndKeepsTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"sqlite:./netcheck.db", "sqlite:./netcheck.db"},
      {"postgresql://collector@db.example/netcheck", "postgresql://collector@db.example/netcheck"},
      {"postgresql://collector:s3cret@db.example:5432/netcheck",
       "postgresql://collector:***@db.example:5432/netcheck"},
      {"postgres://u:p@ss/w@rd@[::1]/db", "postgres://u:***@[::1]/db"},
      {"postgresql://u:@host/db", "postgresql://u:***@host/db"},
      {"postgresql://host/db?sslmode=require&password=s3cret&application_name=x",
       "postgresql://host/db?sslmode=require&password=***&application_name=x"},
      {"postgresql://host/db?pass%77ord=s3cret", "postgresql://host/db?password=***"},
      {"postgresql://u:a@host/db?password=b", "postgresql://u:***@host/db?password=***"},
      {"postgresql://host/db?x=a@b", "postgresql://host/db?x=a@b"},
  };
  for (const auto& [location, shown] : cases) {
    EXPECT_EQ(redactDatabaseLocation(location), shown) << location;
  }
  std::string error;
  EXPECT_FALSE(openStore("mysql://root:s3cret@host/db", error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

// Passes connections between a unix socket of its own and PostgreSQL's. Once armed, the first
// connection whose bytes in the chosen direction contain `cut` is ended there, before those bytes
// pass: the message is lost with the connection, as when a network link breaks.
class CuttingProxy {
 public:
  CuttingProxy(const std::string& listenPath, std::string serverPath, std::string cut,
               bool towardServer)
      : serverPath_(std::move(serverPath)), cut_(std::move(cut)), towardServer_(towardServer) {
    listener_ = unixSocket(listenPath, true);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    for (auto& t : links_) {
      t.join();
    }
    close(listener_);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  void arm() { armed_ = true; }
  bool cut() const { return cutDone_; }

 private:
  static int unixSocket(const std::string& path, bool listen) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    const bool ok = listen ? bind(fd, raw, sizeof address) == 0 && ::listen(fd, 8) == 0
                           : connect(fd, raw, sizeof address) == 0;
    EXPECT_TRUE(ok) << path << ": " << std::strerror(errno);
    return fd;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) == 1) {
        const int client = accept(listener_, nullptr, nullptr);
        const int server = unixSocket(serverPath_, false);
        links_.emplace_back([this, client, server] { pass(client, server); });
      }
    }
  }

  void pass(int client, int server) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    while (!stop_) {
      if (poll(ends, 2, 50) <= 0) {
        continue;
      }
      bool open = true;
      for (int from = 0; from < 2 && open; ++from) {
        if (ends[from].revents == 0) {
          continue;
        }
        const ssize_t n = read(ends[from].fd, buffer, sizeof buffer);
        const std::string_view bytes(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const bool cutHere = armed_ && !cutDone_ && (from == 0) == towardServer_ &&
                             bytes.find(cut_) != std::string_view::npos;
        if (n <= 0 || cutHere) {
          cutDone_ = cutDone_ || cutHere;
          open = false;
        } else {
          open = write(ends[1 - from].fd, buffer, bytes.size()) == n;
        }
      }
      if (!open) {
        break;
      }
    }
    close(client);
    close(server);
  }

  std::string serverPath_;
  std::string cut_;
  bool towardServer_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> cutDone_{false};
  std::thread thread_;
  std::vector<std::thread> links_;  // touched by the accepting thread only until it has ended
};

// One message of PostgreSQL's wire protocol that carries a text: its type byte, its length, the
// text and its terminating zero.
std::string wireMessage(char type, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(4 + text.size() + 1);
  std::string out(1, type);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((length >> shift) & 0xff);
  }
  out += text;
  out += '\0';
  return out;
}

// The same database reached directly and through a CuttingProxy, from a location of the shared
// cluster (postgresql://postgres@/NAME?host=SOCKET_DIR&port=PORT).
struct ProxiedLocation {
  std::string viaProxy;
  std::string serverSocket;
  std::string proxySocket;
};
ProxiedLocation proxied(const std::string& location, const std::string& proxyDir) {
  const auto hostAt = location.find("host=") + 5;
  const auto hostEnd = location.find('&', hostAt);
  const std::string socketDir = location.substr(hostAt, hostEnd - hostAt);
  const std::string socketName = "/.s.PGSQL." + location.substr(location.find("port=") + 5);
  std::string viaProxy = location;
  viaProxy.replace(hostAt, hostEnd - hostAt, proxyDir);
  return {viaProxy, socketDir + socketName, proxyDir + socketName};
}

// A COMMIT whose reply never came leaves the writer asking the database what became of the
// rows: stored means stored (the agent hears 200), and a failure means they never will be.
TEST(PostgresStore, ALostCommitIsResolvedByAskingTheDatabase) {
  struct Case {
    const char* name;
    std::string cut;
    bool towardServer;
    bool stored;
  };
  const Case cases[] = {
      // The query, or the server's "command complete" for it.
      {"the COMMIT never reached the server", wireMessage('Q', "COMMIT"), true, false},
      {"the server committed, its reply was lost", wireMessage('C', "COMMIT"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TempDir proxyDir;
    std::string reason;
    const auto location = testing::freshStoreLocation("postgresql", "lost", dir.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    ASSERT_FALSE(location->empty());
    const auto link = proxied(*location, proxyDir.path());

    std::string error;
    auto direct = openStore(*location, error);  // makes the schema, reads the outcome
    ASSERT_TRUE(direct) << error;
    CuttingProxy proxy(link.proxySocket, link.serverSocket, c.cut, c.towardServer);
    auto store = openStore(link.viaProxy, error);
    ASSERT_TRUE(store) << error;
    proxy.arm();
    std::vector<ReportRow> rows = {sampleRow("lost-1"), sampleRow("lost-2")};
    std::vector<std::int64_t> ids;
    const bool committed = store->insert(rows, ids, error);
    EXPECT_TRUE(proxy.cut());

    std::vector<StoredReport> stored;
    ASSERT_TRUE(direct->listAfter(0, 10, stored, error)) << error;
    EXPECT_EQ(committed, c.stored) << error;
    EXPECT_EQ(stored.size(), c.stored ? 2U : 0U);
    EXPECT_EQ(ids.size(), c.stored ? 2U : 0U);
    if (c.stored && stored.size() == 2 && ids.size() == 2) {
      EXPECT_EQ(stored[0].id, ids[0]);
      EXPECT_EQ(stored[1].id, ids[1]);
    }
  }
}

// A link lost in the middle of a roster import takes its transaction with it: the aliases it had
// already deleted are back, and the next import connects again and goes through.
TEST(PostgresStore, ALinkLostDuringARosterImportChangesNothing) {
  testing::TempDir dir;
  testing::TempDir proxyDir;
  std::string error;
  const auto location = testing::freshStoreLocation("postgresql", "cut", dir.path(), error);
  if (!location) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << error;
  }
  ASSERT_FALSE(location->empty());
  const auto link = proxied(*location, proxyDir.path());
  auto direct = openStore(*location, error);
  ASSERT_TRUE(direct) << error;
  std::vector<RosterSchool> before = {{.name = "一中", .district = "东区", .code = "A"}};
  ASSERT_TRUE(direct->replaceRoster(before, error)) << error;
  ASSERT_TRUE(direct->putAlias({"第一中学", before[0].id}, error)) << error;

  // The aliases of the dropped school go first; the link breaks at the school's own deletion.
  CuttingProxy proxy(link.proxySocket, link.serverSocket, "DELETE FROM roster_schools", true);
  auto store = openStore(link.viaProxy, error);
  ASSERT_TRUE(store) << error;
  proxy.arm();
  std::vector<RosterSchool> next = {{.name = "二中", .district = "东区", .code = ""}};
  EXPECT_FALSE(store->replaceRoster(next, error));
  EXPECT_TRUE(proxy.cut());
  EXPECT_EQ(next[0].id, 0);

  std::vector<RosterSchool> roster;
  std::vector<SchoolAlias> aliases;
  ASSERT_TRUE(direct->listRoster(roster, error)) << error;
  ASSERT_TRUE(direct->listAliases(aliases, error)) << error;
  ASSERT_EQ(roster.size(), 1U);
  EXPECT_EQ(roster[0].id, before[0].id);
  ASSERT_EQ(aliases.size(), 1U);
  EXPECT_EQ(aliases[0].nameKey, "第一中学");

  ASSERT_TRUE(store->replaceRoster(next, error)) << error;
  ASSERT_TRUE(direct->listRoster(roster, error)) << error;
  ASSERT_TRUE(direct->listAliases(aliases, error)) << error;
  ASSERT_EQ(roster.size(), 1U);
  EXPECT_EQ(roster[0].id, next[0].id);
  EXPECT_TRUE(aliases.empty());
}

// The collector's time limits are added to a session only where the administrator set none.
TEST(PostgresConnection, AddsTimeLimitsWithoutOverridingTheAdministrators) {
  std::string reason;
  auto* cluster = testing::sharedPgCluster(reason);
  if (cluster == nullptr) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
  }
  auto setting = [](PGconn* conn, const char* name) {
    db::PgResult result(PQexec(conn, (std::string("SHOW ") + name).c_str()));
    return PQntuples(result.get()) == 1 ? std::string(PQgetvalue(result.get(), 0, 0)) : "?";
  };
  auto connectTimeout = [](PGconn* conn) {
    std::string value = "?";
    PQconninfoOption* options = PQconninfo(conn);
    for (auto* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout") {
        value = o->val != nullptr ? o->val : "";
      }
    }
    PQconninfoFree(options);
    return value;
  };
  const std::string base = cluster->url();
  const char* join = base.find('?') == std::string::npos ? "?" : "&";
  std::string error;

  auto plain = connectPostgres(base, true, error);
  ASSERT_TRUE(plain) << error;
  EXPECT_EQ(setting(plain.get(), "statement_timeout"), kPgStatementTimeout);
  EXPECT_EQ(connectTimeout(plain.get()), kPgConnectTimeoutSeconds);
  EXPECT_EQ(setting(plain.get(), "TimeZone"), "UTC");

  auto own = connectPostgres(
      base + join + "connect_timeout=3&options=-c%20statement_timeout%3D2500", true, error);
  ASSERT_TRUE(own) << error;
  EXPECT_EQ(setting(own.get(), "statement_timeout"), "2500ms");
  EXPECT_EQ(connectTimeout(own.get()), "3");

  // A statement over the limit fails instead of hanging.
  db::PgResult slow(PQexec(plain.get(), "SET statement_timeout = '200ms'; SELECT pg_sleep(5)"));
  EXPECT_EQ(PQresultStatus(slow.get()), PGRES_FATAL_ERROR);

  // Reads may run longer: only the connecting is bounded.
  auto reads = connectPostgres(base, false, error);
  ASSERT_TRUE(reads) << error;
  EXPECT_EQ(setting(reads.get(), "statement_timeout"), "0");
  EXPECT_EQ(connectTimeout(reads.get()), kPgConnectTimeoutSeconds);

  EXPECT_FALSE(connectPostgres("postgresql://host/db?nonsense=1", true, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace netcheck
