/*
 * Starts a private PostgreSQL server for tests and hands out databases on it. start finds the
 * newest installed server binaries, runs initdb in the cluster's own folder (as postgres or nobody
 * when the test is root), then starts the server with pg_ctl, listening only on a unix socket in
 * that folder. sharedPgCluster starts one cluster per process on first use and keeps its failure
 * reason. freshStoreLocation gives each store test either an SQLite file or a new numbered
 * database, and runPostgresSql runs plain SQL on a database for seeding and ANALYZE.
 */
#include "testing/collector/pg_cluster.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "collector/store/pg_connection.h"
#include "collector/store/pg_handles.h"

namespace netcheck::testing {
namespace {

// The newest /usr/lib/postgresql/N/bin that has initdb, pg_ctl and postgres.
std::string findBinaries() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // Passing ec means a missing /usr/lib/postgresql sets ec and the loop runs zero times instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl") &&
        std::filesystem::exists(bin / "postgres")) {
      found.push_back(bin);
    }
  }
  if (found.empty()) {
    return {};
  }
  // Versions compare as numbers, so 16 sorts after 9; as text, "9" would come last.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.parent_path().filename().string()) <
           std::stoi(b.parent_path().filename().string());
  });
  return found.back().string();
}

// A port number from the kernel; it only names the socket file inside our own folder.
int freePort() {
  // addr's port is zero, so bind lets the kernel pick a free port; port stays 0 if bind or
  // getsockname fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

// Only when start chose a user: {"initdb", ...} becomes {"runuser", "-u", "postgres", "--",
// "initdb", ...}.
std::vector<std::string> PgCluster::asUser(std::vector<std::string> argv) const {
  if (user_.empty()) {
    return argv;
  }
  argv.insert(argv.begin(), {"runuser", "-u", user_, "--"});
  return argv;
}

std::unique_ptr<PgCluster> PgCluster::start(std::string& reason) {
  // Built with new because the constructor is private; any early return below destroys it with
  // running_ still false.
  std::unique_ptr<PgCluster> cluster(new PgCluster());
  cluster->bin_ = findBinaries();
  if (cluster->bin_.empty()) {
    reason =
        "PostgreSQL server binaries not found under /usr/lib/postgresql (apt-get install "
        "postgresql)";
    return nullptr;
  }
  const std::string& dir = cluster->dir_.path();
  // initdb and the server refuse to run as root, so the folder is handed to an unprivileged
  // account that must write data and logs in it.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) {
      user = getpwnam("nobody");
    }
    if (user == nullptr || chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
      reason = "no unprivileged user to run PostgreSQL as";
      return nullptr;
    }
    cluster->user_ = user->pw_name;
  }
  const std::string data = dir + "/data";
  const std::string log = dir + "/server.log";
  // trust authentication lets the password-less url connect; --no-sync skips fsync.
  if (runProgram(cluster->asUser({cluster->bin_ + "/initdb", "-D", data, "-U", "postgres",
                                  "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"}),
                 dir + "/initdb.log") != 0) {
    reason = "initdb failed, see " + dir + "/initdb.log";
    return nullptr;
  }
  const int port = freePort();
  // With listen_addresses empty there is no TCP listener; -k puts the socket in dir, and the port
  // only names its file.
  const std::string serverOptions =
      "-k " + dir + " -c listen_addresses='' -p " + std::to_string(port) + " -c max_connections=50";
  // -w -t 60 makes pg_ctl wait up to 60 seconds until the server accepts connections.
  if (runProgram(cluster->asUser({cluster->bin_ + "/pg_ctl", "-D", data, "-l", log, "-w", "-t",
                                  "60", "-o", serverOptions, "start"})) != 0) {
    reason = "pg_ctl start failed, see " + log;
    return nullptr;
  }
  cluster->running_ = true;
  // A host that is a directory makes libpq connect through the unix socket in it.
  cluster->url_ = "postgresql://postgres@/postgres?host=" + dir + "&port=" + std::to_string(port);
  return cluster;
}

std::string PgCluster::createDatabase(const std::string& name) const {
  const std::string psql = bin_ + "/psql";
  // name goes into the SQL unquoted, so it must be a plain identifier. psql runs as the caller and
  // connects through url_.
  if (runProgram({psql, "-q", "-d", url_, "-c", "CREATE DATABASE " + name}) != 0) {
    return {};
  }
  std::string url = url_;
  // "/postgres?" is 10 characters; ".../postgres?host=D&port=P" becomes
  // ".../store_3?host=D&port=P". The earlier "//postgres@" does not match.
  url.replace(url.find("/postgres?"), 10, "/" + name + "?");
  return url;
}

PgCluster* sharedPgCluster(std::string& reason) {
  // Both statics are initialised once; later calls get the same pointer and the reason from that
  // first start.
  static std::string startReason;
  static const std::unique_ptr<PgCluster> cluster = PgCluster::start(startReason);
  reason = startReason;
  return cluster.get();
}

// Immediate mode stops without waiting for clients, as the same user that started it.
PgCluster::~PgCluster() {
  if (running_) {
    runProgram(
        asUser({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-m", "immediate", "-w", "stop"}));
  }
}

std::optional<std::string> freshStoreLocation(const std::string& kind, const std::string& prefix,
                                              const std::string& dir, std::string& reason) {
  // Any kind other than "postgresql" gets an SQLite file.
  if (kind != "postgresql") {
    return "sqlite:" + dir + "/reports.db";
  }
  PgCluster* pg = sharedPgCluster(reason);
  if (pg == nullptr) {
    return std::nullopt;
  }
  // The counter spans the process, giving prefix_1, prefix_2, ...; a failed createDatabase yields
  // an engaged but empty text.
  static int counter = 0;
  return pg->createDatabase(prefix + "_" + std::to_string(++counter));
}

bool analyzeDatabase(const std::string& location, std::string& error) {
  return runPostgresSql(location, "ANALYZE", error);
}

bool runPostgresSql(const std::string& location, const std::string& sql, std::string& error) {
  const auto conn = connectPostgres(location, false, error);
  if (!conn) {
    return false;
  }
  const db::PgResult result(PQexec(conn.get(), sql.c_str()));
  const auto status = PQresultStatus(result.get());
  // With several statements PQexec reports the last one's result: COMMAND_OK for statements
  // without rows, TUPLES_OK for ones that return rows.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = pgErrorMessage(conn.get());
    return false;
  }
  return true;
}

}  // namespace netcheck::testing
