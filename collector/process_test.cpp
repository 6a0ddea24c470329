// The installed program as an administrator runs it: started as a process, fed over loopback,
// stopped with SIGTERM or killed with SIGKILL.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collector/store/store.h"
#include "common/record/client_data.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/processes.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

std::string body(const std::string& school) {
  ClientData record{.School = school,
                    .LocalIP = "192.168.1.23",
                    .PublicIP = "127.0.0.1",
                    .ConfiguredDNS = "192.168.1.1",
                    .InterfacesInfo = "en0|192.168.1.23|192.168.1.1",
                    .Routes = std::string(3000, 'r') + "\n",
                    .OutboundIF = "en0 (192.168.1.23)",
                    .C4Result = "218.0.0.189 (电信)"};
  return encodeClientData(record);
}

// "http://127.0.0.1:PORT" -> PORT
int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Clients that submit unique records in a loop and note every one acknowledged with 200.
class Feeder {
 public:
  Feeder(std::vector<std::string> urls, int threads, int perThread = 1 << 30) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, urls, t, perThread] {
        std::vector<std::unique_ptr<httplib::Client>> clients;
        for (const auto& url : urls) {
          clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", portOf(url)));
          clients.back()->set_read_timeout(20, 0);
        }
        for (int i = 0; i < perThread && !stop_; ++i) {
          const std::string school = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto& client = *clients[static_cast<std::size_t>(i) % clients.size()];
          auto res = client.Post("/api/client_submit", body(school), "application/json");
          if (!res) {
            ++failures_;
            std::this_thread::sleep_for(5ms);
            continue;
          }
          if (res->status == 200) {
            const auto id = std::stoll(res->body.substr(6));
            std::lock_guard lock(mutex_);
            acknowledged_.emplace(id, school);
            duplicates_ += acknowledged_.count(id) > 1 ? 1 : 0;
          }
        }
      });
    }
  }
  ~Feeder() { finish(); }

  // Stops the clients after the request each has in hand.
  void finish() {
    stop_ = true;
    waitDone();
  }
  // Waits until every client has sent all its records.
  void waitDone() {
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return acknowledged_.size();
  }
  const std::multimap<std::int64_t, std::string>& acknowledged() const { return acknowledged_; }
  // What was acknowledged up to now, while the clients go on.
  std::multimap<std::int64_t, std::string> acknowledgedSoFar() {
    std::lock_guard lock(mutex_);
    return acknowledged_;
  }
  int duplicates() const { return duplicates_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::multimap<std::int64_t, std::string> acknowledged_;
  int duplicates_ = 0;
  std::vector<std::thread> threads_;
};

// Every acknowledged record is in the store under its id, and nothing is there twice.
void expectAllStored(const std::string& db, const std::multimap<std::int64_t, std::string>& acked) {
  std::string error;
  auto store = openStore(db, error);
  ASSERT_TRUE(store) << error;
  std::vector<StoredReport> rows;
  ASSERT_TRUE(store->listAfter(0, 10000000, rows, error)) << error;
  std::map<std::int64_t, std::string> stored;
  std::set<std::string> schools;
  for (const auto& r : rows) {
    stored[r.id] = r.row.clientData.School;
    EXPECT_TRUE(schools.insert(r.row.clientData.School).second)
        << "stored twice: " << r.row.clientData.School;
  }
  std::size_t missing = 0;
  for (const auto& [id, school] : acked) {
    auto it = stored.find(id);
    if (it == stored.end() || it->second != school) {
      ++missing;
    }
  }
  EXPECT_EQ(missing, 0U) << "of " << acked.size() << " acknowledged";
}

std::string databaseFor(const std::string& kind, const testing::TempDir& dir, int& counter) {
  if (kind == "sqlite") {
    return "sqlite:" + dir.path() + "/reports.db";
  }
  std::string reason;
  auto* pg = testing::sharedPgCluster(reason);
  return pg == nullptr ? std::string() : pg->createDatabase("proc_" + std::to_string(++counter));
}

class CollectorProcess : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    static int counter = 0;
    db_ = databaseFor(GetParam(), dir_, counter);
    if (db_.empty()) {
      std::string reason;
      testing::sharedPgCluster(reason);
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
  }
  testing::StartedCollector start() {
    return testing::startCollector({"--listen", "127.0.0.1:0", "--db", db_, "--rate-limit", "0"});
  }

  testing::TempDir dir_;
  std::string db_;
};

TEST_P(CollectorProcess, EveryAcknowledgedRecordSurvivesSigkill) {
  auto collector = start();
  ASSERT_FALSE(collector.url.empty());
  Feeder feeder({collector.url}, 6);
  std::this_thread::sleep_for(1500ms);
  collector.process->signal(SIGKILL);
  ASSERT_TRUE(collector.process->wait(10s));
  feeder.finish();
  ASSERT_GT(feeder.count(), 20U) << "too few records acknowledged before the kill";
  std::printf("[ crash    ] %s: %zu records acknowledged before SIGKILL\n", GetParam().c_str(),
              feeder.count());

  // The collector starts again on the same database and keeps accepting.
  auto again = start();
  ASSERT_FALSE(again.url.empty());
  httplib::Client client("127.0.0.1", portOf(again.url));
  auto res = client.Post("/api/client_submit", body("after restart"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  expectAllStored(db_, feeder.acknowledged());
}

TEST_P(CollectorProcess, SigtermAnswersRequestsInFlightAndLosesNothing) {
  auto collector = start();
  ASSERT_FALSE(collector.url.empty());
  Feeder feeder({collector.url}, 8);
  std::this_thread::sleep_for(700ms);
  collector.process->signal(SIGTERM);
  const auto status = collector.process->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(collector.process->readLine(1s).value_or(""), "netcheck-collector stopped");
  feeder.finish();
  ASSERT_GT(feeder.count(), 0U);
  expectAllStored(db_, feeder.acknowledged());
}

// Started with --keep-days 1 on a database holding reports of three days ago and of now, the
// collector removes the old ones at once, keeps the overview's counts right, and still stops
// promptly on SIGTERM.
TEST_P(CollectorProcess, KeepDaysRemovesTheOlderReportsAtStart) {
  std::string error;
  auto store = openStore(db_, error);
  ASSERT_TRUE(store) << error;
  std::vector<ReportRow> rows(5);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool old = i < 3;
    rows[i].clientData.School = old ? "old-" + std::to_string(i % 2) : "new";
    rows[i].receivedAt =
        old ? utcTimestamp(std::chrono::system_clock::now() - std::chrono::hours(72))
            : utcTimestampNow();
  }
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store->insert(rows, ids, error)) << error;

  auto collector = testing::startCollector(
      {"--listen", "127.0.0.1:0", "--db", db_, "--rate-limit", "0", "--keep-days", "1"});
  ASSERT_FALSE(collector.url.empty());
  // The run's one line, written when it ends.
  std::string line;
  while (!line.starts_with("retention: ")) {
    const auto next = collector.process->readLine(20s);
    ASSERT_TRUE(next) << "no line from the retention run";
    line = *next;
  }
  EXPECT_TRUE(line.starts_with("retention: removed 3 reports received before ")) << line;
  std::vector<StoredReport> left;
  ASSERT_TRUE(store->listAfter(0, 100, left, error)) << error;
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[0].id, ids[3]);
  EXPECT_EQ(left[1].id, ids[4]);
  ReportSummary summary;
  ASSERT_TRUE(store->summarize(summary, error)) << error;
  EXPECT_EQ(summary.reports, 2);
  EXPECT_EQ(summary.schools, 1);

  // The hourly wait ends on SIGTERM: the process is gone well before the next run would start.
  collector.process->signal(SIGTERM);
  const auto status = collector.process->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A backup taken while reports keep arriving is whole and holds every report acknowledged before
// it began.
TEST(CollectorBackup, ACopyUnderLoadHoldsEveryReportAcknowledgedBeforeIt) {
  testing::TempDir dir;
  const std::string db = "sqlite:" + dir.path() + "/reports.db";
  auto collector =
      testing::startCollector({"--listen", "127.0.0.1:0", "--db", db, "--rate-limit", "0"});
  ASSERT_FALSE(collector.url.empty());
  Feeder feeder({collector.url}, 4);
  while (feeder.count() < 200) {
    std::this_thread::sleep_for(20ms);
  }
  const auto before = feeder.acknowledgedSoFar();
  const std::string copy = dir.path() + "/copy.db";
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "backup", "--db", db, copy}), 0);
  const auto during = feeder.count();
  feeder.finish();
  EXPECT_GT(feeder.count(), during) << "the collector stopped taking reports during the backup";
  struct stat info {};
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  expectAllStored("sqlite:" + copy, before);

  // A copy is never written over an existing file; PostgreSQL has its own tools.
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "backup", "--db", db, copy}), 1);
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "backup", "--db",
                                 "postgresql://u:secret@db/netcheck", dir.path() + "/pg.db"}),
            2);
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "backup", copy}), 2);
}

// Whoever can write to the destination's folder may put a symlink there, to have the copy written
// where they choose, or a file of their own, to read the copy through its mode. The copy is made
// in a private folder and moved into place only where nothing is.
TEST(CollectorBackup, ASymlinkOrFileAtTheDestinationIsRefusedAndNeverWrittenThrough) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const std::string db = dir.path() + "/reports.db";
  {
    std::string error;
    ASSERT_TRUE(openSqliteStore(db, error)) << error;
  }
  const std::string copy = dir.path() + "/copy.db";
  const std::string elsewhere = dir.path() + "/elsewhere.db";
  const auto backup = [&] {
    return testing::runProgram(
        {NETCHECK_COLLECTOR_BINARY_PATH, "backup", "--db", "sqlite:" + db, copy});
  };
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };

  // A symlink to where nothing is yet: the copy would be written there.
  fs::create_symlink(elsewhere, copy);
  const auto before = entries();
  EXPECT_EQ(backup(), 1);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(copy));
  // An empty file anyone may read, put there first.
  fs::remove(copy);
  { std::ofstream(copy) << ""; }
  ASSERT_EQ(chmod(copy.c_str(), 0666), 0);
  EXPECT_EQ(backup(), 1);
  EXPECT_EQ(fs::file_size(copy), 0U);
  // Nothing is left behind by a refused copy.
  EXPECT_EQ(entries(), before);

  // A symlink swapped in while the copy is made: the copy still never goes through it.
  fs::remove(copy);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) {
      std::error_code ignored;
      fs::create_symlink(elsewhere, copy, ignored);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      fs::remove(copy, ignored);
    }
  });
  for (int i = 0; i < 10; ++i) {
    const int status = backup();
    EXPECT_TRUE(status == 0 || status == 1) << status;
    if (status == 0) {
      done = true;
      break;
    }
  }
  done = true;
  swapper.join();
  EXPECT_FALSE(fs::exists(elsewhere));

  // With nothing in the way, the copy is made, for this user alone.
  std::error_code ignored;
  fs::remove(copy, ignored);
  EXPECT_EQ(backup(), 0);
  struct stat info {};
  ASSERT_EQ(lstat(copy.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The roster from the command line: a file with an error imports nothing and says where; a good
// one replaces the roster, which export gives back.
TEST(CollectorRoster, ImportsExportsAndRefusesABadFileWhole) {
  testing::TempDir dir;
  const std::string db = "sqlite:" + dir.path() + "/reports.db";
  const std::string good = dir.path() + "/good.csv";
  const std::string bad = dir.path() + "/bad.csv";
  const std::string log = dir.path() + "/log";
  std::ofstream(good, std::ios::binary)
      << "\xEF\xBB\xBF区县,学校,代码\r\n城东区,第一实验小学,001\r\n"
         "城西区,\"=HYPERLINK(\"\"x\"\")\",002\r\n";
  std::ofstream(bad, std::ios::binary)
      << "学校,区县\n育才中学,城东区\n新华小学,城东区\n育才中学,城东区\n";
  const std::string collector = NETCHECK_COLLECTOR_BINARY_PATH;

  EXPECT_EQ(testing::runProgram({collector, "roster", "import", good, "--db", db}), 0);
  EXPECT_EQ(testing::runProgram({collector, "roster", "import", bad, "--db", db}, log), 1);
  const std::string complaint = readWhole(log);
  EXPECT_NE(complaint.find("第 2 行"), std::string::npos) << complaint;
  EXPECT_NE(complaint.find("第 4 行"), std::string::npos) << complaint;
  EXPECT_NE(complaint.find("nothing imported"), std::string::npos) << complaint;

  const std::string exported = dir.path() + "/exported.csv";
  EXPECT_EQ(testing::runProgram({collector, "roster", "export", "--db", db}, exported), 0);
  const std::string csv = readWhole(exported);
  EXPECT_NE(csv.find("\"第一实验小学\",\"城东区\",\"001\""), std::string::npos) << csv;
  EXPECT_EQ(csv.find("育才中学"), std::string::npos) << "the refused file was imported: " << csv;
  // The formula-looking name comes back as text, not as a formula.
  EXPECT_EQ(csv.find(",=HYPERLINK"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("\"=HYPERLINK"), std::string::npos) << csv;

  EXPECT_EQ(testing::runProgram({collector, "roster", "import", good}), 2);
  EXPECT_EQ(testing::runProgram({collector, "roster", "list", "--db", db}), 2);
  EXPECT_EQ(
      testing::runProgram({collector, "roster", "import", dir.path() + "/none.csv", "--db", db}),
      1);
}

INSTANTIATE_TEST_SUITE_P(Stores, CollectorProcess, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

TEST(CollectorPair, TwoInstancesOnOnePostgresDatabaseLoseAndDoubleNothing) {
  std::string reason;
  auto* pg = testing::sharedPgCluster(reason);
  if (pg == nullptr) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
  }
  const std::string db = pg->createDatabase("pair");
  ASSERT_FALSE(db.empty());
  // Both start at once, so both race to apply the schema.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db, "--rate-limit", "0"};
  auto first = std::async(std::launch::async, [&] { return testing::startCollector(args); });
  auto second = testing::startCollector(args);
  auto one = first.get();
  ASSERT_FALSE(one.url.empty());
  ASSERT_FALSE(second.url.empty());
  {
    Feeder feeder({one.url, second.url}, 8, 60);
    feeder.waitDone();
    EXPECT_EQ(feeder.count(), 8U * 60U);
    EXPECT_EQ(feeder.duplicates(), 0);
    expectAllStored(db, feeder.acknowledged());
  }
  std::string error;
  auto store = openStore(db, error);
  ASSERT_TRUE(store) << error;
  std::vector<StoredReport> rows;
  ASSERT_TRUE(store->listAfter(0, 100000, rows, error));
  EXPECT_EQ(rows.size(), 8U * 60U);
  EXPECT_EQ(store->schemaVersion(), 8);
}

TEST(CollectorTls, ServesHttpsWithTheDemoCertificatesAndFlagsFromTheEnvironment) {
  testing::TempDir dir;
  const std::string certs = dir.path() + "/certs";
  ASSERT_EQ(testing::runProgram({"sh", NETCHECK_DEMO_CERTS_SCRIPT, certs}), 0);
  auto collector = testing::startCollector(
      {}, {{"NETCHECK_COLLECTOR_LISTEN", "127.0.0.1:0"},
           {"NETCHECK_COLLECTOR_TLS_CERT", certs + "/server.pem"},
           {"NETCHECK_COLLECTOR_TLS_KEY", certs + "/server.key"},
           {"NETCHECK_COLLECTOR_DB", "sqlite:" + dir.path() + "/reports.db"}});
  ASSERT_EQ(collector.url.rfind("https://127.0.0.1:", 0), 0U) << collector.url;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    httplib::SSLClient client(host, portOf(collector.url));
    client.set_ca_cert_path((certs + "/ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    auto ip = client.Get("/api/ip");
    ASSERT_TRUE(ip) << host << ": " << httplib::to_string(ip.error());
    EXPECT_EQ(ip->body, R"~({"ip":"127.0.0.1"})~");
    auto res = client.Post("/api/client_submit", body(host), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // Without the local CA the certificate is not trusted.
  httplib::SSLClient untrusting("localhost", portOf(collector.url));
  untrusting.set_ca_cert_path("/nonexistent-ca.pem");
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/api/ip"));
}

// A renewed certificate is put in place and the collector told with SIGHUP: new connections get
// it, while a connection opened before keeps working.
TEST(CollectorTls, SighupLoadsTheRenewedCertificate) {
  testing::TempDir dir;
  const std::string live = dir.path() + "/live";
  const std::string renewed = dir.path() + "/renewed";
  ASSERT_EQ(testing::runProgram({"sh", NETCHECK_DEMO_CERTS_SCRIPT, live}), 0);
  ASSERT_EQ(testing::runProgram({"sh", NETCHECK_DEMO_CERTS_SCRIPT, renewed}), 0);
  auto collector = testing::startCollector({"--listen", "127.0.0.1:0", "--tls-cert",
                                            live + "/server.pem", "--tls-key", live + "/server.key",
                                            "--db", "sqlite:" + dir.path() + "/reports.db"});
  ASSERT_FALSE(collector.url.empty());
  // Whether a new connection's certificate is the one issued by the CA in `caDir`.
  const auto trustedBy = [&](const std::string& caDir) {
    httplib::SSLClient client("localhost", portOf(collector.url));
    client.set_ca_cert_path((caDir + "/ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    return static_cast<bool>(client.Get("/api/ip"));
  };
  EXPECT_TRUE(trustedBy(live));
  EXPECT_FALSE(trustedBy(renewed));
  httplib::SSLClient kept("localhost", portOf(collector.url));
  kept.set_ca_cert_path((live + "/ca.pem").c_str());
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/api/ip"));

  for (const char* name : {"server.pem", "server.key"}) {
    std::filesystem::copy_file(renewed + "/" + name, live + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  collector.process->signal(SIGHUP);
  bool renewedSeen = false;
  for (int i = 0; i < 50 && !renewedSeen; ++i) {
    renewedSeen = trustedBy(renewed);
    if (!renewedSeen) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(renewedSeen);
  EXPECT_FALSE(trustedBy(live));
  auto again = kept.Get("/api/ip");  // the same connection, still open
  ASSERT_TRUE(again) << httplib::to_string(again.error());
  EXPECT_EQ(again->status, 200);
}

TEST(CollectorCli, HelpVersionAndBadDatabaseOrZone) {
  auto help = testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "--help"});
  EXPECT_EQ(help, 0);
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "--bogus"}), 2);
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "--listen", "127.0.0.1:0", "--db",
                                 "sqlite:/nonexistent-dir/x.db"}),
            1);
  // A zone name that could leave the zone folder is a bad flag; a zone that is not there stops
  // the start.
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "--timezone", "../../etc/passwd"}),
            2);
  testing::TempDir dir;
  EXPECT_EQ(testing::runProgram({NETCHECK_COLLECTOR_BINARY_PATH, "--listen", "127.0.0.1:0", "--db",
                                 "sqlite:" + dir.path() + "/x.db", "--timezone", "Mars/Olympus"}),
            1);
}

// Under systemd (Type=notify) the collector says READY=1 once it listens and STOPPING=1 when it
// is asked to stop, on the socket NOTIFY_SOCKET names.
TEST(CollectorService, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  testing::TempDir dir;
  const std::string socketPath = dir.path() + "/notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto receive = [fd] {
    std::array<char, 256> message{};
    const auto size = recv(fd, message.data(), message.size(), 0);
    return size > 0 ? std::string(message.data(), static_cast<std::size_t>(size)) : std::string();
  };

  auto collector = testing::startCollector(
      {"--listen", "127.0.0.1:0", "--db", "sqlite:" + dir.path() + "/reports.db"},
      {{"NOTIFY_SOCKET", socketPath}});
  ASSERT_FALSE(collector.url.empty());
  EXPECT_EQ(receive(), "READY=1");
  httplib::Client client("127.0.0.1", portOf(collector.url));
  EXPECT_TRUE(client.Get("/api/ip"));  // it listened before it said so
  collector.process->signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  const auto status = collector.process->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  close(fd);
}

// The database location is printed at start, but never its password.
TEST(CollectorCli, PrintsTheDatabaseWithoutItsPassword) {
  std::string reason;
  auto* pg = testing::sharedPgCluster(reason);
  if (pg == nullptr) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
  }
  // The test server trusts local connections, so the password is given but never needed.
  std::string db = pg->createDatabase("redacted");
  ASSERT_FALSE(db.empty());
  db.replace(db.find("postgres@"), 9, "postgres:hunter2@");
  db += "&password=hunter2";
  testing::TempDir dir;
  testing::ChildProcess collector({NETCHECK_COLLECTOR_BINARY_PATH, "--listen", "127.0.0.1:0",
                                   "--db", db, "--admin-password-file", dir.path() + "/password"});
  const auto line = collector.readLine(30s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("listening on"), std::string::npos) << *line;
  EXPECT_EQ(line->find("hunter2"), std::string::npos) << *line;
  EXPECT_NE(line->find("postgres:***@"), std::string::npos) << *line;
  EXPECT_NE(line->find("password=***"), std::string::npos) << *line;
}

// A malformed PostgreSQL location makes libpq quote it in its error; the password is hidden
// there too. Each of these fails before any connection is tried, or tries only loopback.
TEST(CollectorCli, NoPasswordInTheOutputForABadDatabaseLocation) {
  testing::TempDir dir;
  for (const std::string db :
       {"postgresql://u:hunter2@[::1/netcheck",
        "postgresql://u:hunter2@127.0.0.1:notaport/netcheck",
        "postgresql://u:hunter2%zz@127.0.0.1/netcheck",
        "postgresql://u:hunter%32@127.0.0.1:1/netcheck",
        "postgresql://u@127.0.0.1:1/netcheck?password=hunter2&port=x",
        "postgresql://u@127.0.0.1:1/netcheck?sslmode=bogus&password=hunter2"}) {
    const std::string log = dir.path() + "/log";
    std::filesystem::remove(log);
    EXPECT_EQ(testing::runProgram(
                  {NETCHECK_COLLECTOR_BINARY_PATH, "--listen", "127.0.0.1:0", "--db", db}, log),
              1)
        << db;
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(output.find("database"), std::string::npos) << output;
    EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
  }
}

// Under umask 022 the database, its -wal and -shm files and the first start's password file are
// still for the collector's user alone; the password is in its file and nowhere in the output.
TEST(CollectorCli, FilesAre0600AndTheFirstPasswordGoesOnlyToItsFile) {
  testing::TempDir dir;
  const std::string db = dir.path() + "/reports.db";
  const std::string log = dir.path() + "/stderr.log";
  const mode_t previous = umask(022);
  // Standard error goes to a file, standard output is read here.
  testing::ChildProcess collector({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + log,
                                   NETCHECK_COLLECTOR_BINARY_PATH, "--listen", "127.0.0.1:0",
                                   "--db", "sqlite:" + db});
  umask(previous);
  const auto line = collector.readLine(20s);
  ASSERT_TRUE(line);
  const auto listening = line->find("listening on ");
  ASSERT_NE(listening, std::string::npos) << *line;
  const std::string url =
      line->substr(listening + 13, line->find(' ', listening + 13) - listening - 13);
  httplib::Client client("127.0.0.1", portOf(url));
  auto res = client.Post("/api/client_submit", body("umask"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const std::string& file : {db, db + "-wal", db + "-shm", db + ".admin-password"}) {
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600U) << file;
  }
  std::string password;
  std::getline(std::ifstream(db + ".admin-password"), password);
  EXPECT_EQ(password.size(), 20U);
  collector.signal(SIGTERM);
  ASSERT_TRUE(collector.wait(20s));
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(output.find(db + ".admin-password"), std::string::npos) << output;
  EXPECT_EQ(output.find(password), std::string::npos) << output;
}

// The way back in from the server: a new password from the command line, or a new first line of
// the password file and SIGHUP; either ends the sessions there are.
TEST(CollectorCli, AdminPasswordResetAndASighupReloadSetANewPassword) {
  testing::TempDir dir;
  const std::string db = "sqlite:" + dir.path() + "/reports.db";
  const std::string collector = NETCHECK_COLLECTOR_BINARY_PATH;
  const std::string log = dir.path() + "/log";
  const auto login = [](const std::string& url, const std::string& password,
                        std::string* session = nullptr) {
    httplib::Client client("127.0.0.1", portOf(url));
    // Guesses are checked on a thread of low priority: on a machine busy with other tests that
    // takes longer than the client's default wait.
    client.set_read_timeout(60, 0);
    auto res = client.Post("/login", {{"Cookie", "nc_login=t0k3n"}},
                           httplib::Params{{"csrf", "t0k3n"}, {"password", password}});
    if (res && session != nullptr) {
      for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
        const std::string cookie = res->get_header_value("Set-Cookie", i);
        if (cookie.starts_with("nc_session=")) {
          *session = cookie.substr(0, cookie.find(';'));
        }
      }
    }
    return res ? res->status : 0;
  };
  const auto overview = [](const std::string& url, const std::string& session) {
    httplib::Client client("127.0.0.1", portOf(url));
    auto res = client.Get("/", {{"Cookie", session}});
    return res ? res->status : 0;
  };

  const std::string file = dir.path() + "/new-password";
  const mode_t previous = umask(022);
  EXPECT_EQ(testing::runProgram({collector, "admin-password", "reset", "--db", db, file}, log), 0);
  umask(previous);
  std::string password;
  std::getline(std::ifstream(file), password);
  ASSERT_EQ(password.size(), 20U);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(readWhole(log).find(password), std::string::npos);
  EXPECT_NE(readWhole(log).find(file), std::string::npos) << readWhole(log);
  EXPECT_EQ(testing::runProgram({collector, "admin-password", "reset", "--db", db, file}), 1);
  EXPECT_EQ(testing::runProgram({collector, "admin-password", "reset", file}), 2);
  {
    auto started = testing::startCollector({"--listen", "127.0.0.1:0", "--db", db});
    ASSERT_FALSE(started.url.empty());
    EXPECT_EQ(login(started.url, "guess"), 401);
    EXPECT_EQ(login(started.url, password), 303);
  }

  const std::string passwordFile = dir.path() + "/admin-password";
  std::ofstream(passwordFile) << "first password\n";
  ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);  // for this user alone, as it must be
  auto started = testing::startCollector(
      {"--listen", "127.0.0.1:0", "--db", db, "--admin-password-file", passwordFile});
  ASSERT_FALSE(started.url.empty());
  std::string session;
  EXPECT_EQ(login(started.url, password), 401);  // the file's line is the password now
  ASSERT_EQ(login(started.url, "first password", &session), 303);
  EXPECT_EQ(overview(started.url, session), 200);
  std::ofstream(passwordFile) << "second password\n";
  started.process->signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (overview(started.url, session) == 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(overview(started.url, session), 303);
  EXPECT_EQ(login(started.url, "second password"), 303);
}

}  // namespace
}  // namespace netcheck
