// Load on netcheck-collector over loopback: starts the collector (SQLite in a temporary folder,
// and PostgreSQL from the system's packages), posts realistic reports from several keep-alive
// connections at once, and prints submissions per second and latency percentiles.
//
//   collector_load [--requests N] [--connections C] [--store sqlite|postgresql|both]
//                  [--new-connections]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/record/client_data.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/processes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A report as a Mac sends it: the routing table is the bulk, a few KB.
std::string reportBody(int n) {
  // The table grows one line at a time until it holds at least 3500 bytes, so every body carries
  // about the same routing-table bulk whatever n is.
  std::string routes =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif "
      "Expire\n";
  for (int i = 0; routes.size() < 3500; ++i) {
    routes += "10." + std::to_string(i % 250) + ".0/24         link#" + std::to_string(i % 9) +
              "            UCS            en0      !\n";
  }
  // Each n names its own school, so the reports of one run differ in their School field.
  netcheck::ClientData record{
      .School = "第" + std::to_string(n) + "中学",
      .LocalIP = "192.168.1.23",
      .PublicIP = "203.0.113.7",
      .ConfiguredDNS = "192.168.1.1, 223.5.5.5",
      .InterfacesInfo =
          "en0|192.168.1.23|192.168.1.1,223.5.5.5;utun4|10.8.0.2|192.168.1.1,"
          "223.5.5.5",
      .Routes = routes,
      .OutboundIF = "en0 (192.168.1.23)",
      .C4Result = "218.0.0.189 (电信), 221.0.0.130 (联通)"};
  return netcheck::encodeClientData(record);
}

struct Result {
  int ok = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
};

// Set by main before any drive starts and read by every connection thread, so it applies to the
// warm-up and the timed run alike.
bool keepAlive = true;

// The threads share one atomic counter, so each index from 0 to requests-1 goes to exactly one
// connection. Each thread writes only its own latencies slot, which needs no lock, and the slots
// are merged after every thread joins. Once the 120-second deadline passes, no more indices are
// taken, and requests never sent count as neither ok nor failed.
Result drive(const std::string& url, int requests, int connections) {
  // The port is whatever follows the last colon, as in a url ending ":41873", which gives 41873.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::atomic<int> next{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<int> failed{0};
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(keepAlive);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      for (int n = next++; n < requests && Clock::now() < deadline; n = next++) {
        const std::string body = reportBody(n);
        const auto t0 = Clock::now();
        auto res = client.Post("/api/client_submit", body, "application/json");
        const auto t1 = Clock::now();
        // A transport error and a non-200 status both count as failed, and their latency is
        // dropped, so the percentiles cover successes only.
        if (!res || res->status != 200) {
          ++failed;
          continue;
        }
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  Result result;
  // The elapsed time spans thread start, client setup and the last join, not only the requests.
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& l : latencies) {
    result.latenciesMs.insert(result.latenciesMs.end(), l.begin(), l.end());
  }
  result.ok = static_cast<int>(result.latenciesMs.size());
  result.failed = failed;
  // Sorting here lets percentile index directly and lets run take the maximum from back().
  std::sort(result.latenciesMs.begin(), result.latenciesMs.end());
  return result;
}

// A rounded nearest rank: with 1000 samples, p = 0.99 gives lround(989.01) = 989, and with 4
// samples p = 0.5 gives lround(1.5) = 2, the third value. min keeps any p above 1 inside the
// vector.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  const auto index =
      static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(index, sorted.size() - 1)];
}

// The collector gets one worker per client connection plus eight.
bool run(const std::string& name, const std::string& db, int requests, int connections) {
  auto collector = netcheck::testing::startCollector(
      {"--listen", "127.0.0.1:0", "--db", db, "--rate-limit", "0", "--daily-quota", "0",
       "--workers", std::to_string(connections + 8)});
  // An empty url means the collector did not come up.
  if (collector.url.empty()) {
    std::fprintf(stderr, "%s: the collector did not start\n", name.c_str());
    return false;
  }
  // At most 500 requests go out here; their result is discarded, so failures during the warm-up do
  // not change what run returns.
  drive(collector.url, std::min(500, requests), connections);  // warm-up, not counted
  const Result r = drive(collector.url, requests, connections);
  std::printf(
      "%-10s  %6d ok  %4d failed  %7.2f s  %8.0f submissions/s  p50 %6.2f ms  p99 %6.2f ms"
      "  max %7.2f ms\n",
      name.c_str(), r.ok, r.failed, r.seconds, r.ok / r.seconds, percentile(r.latenciesMs, 0.50),
      percentile(r.latenciesMs, 0.99), r.latenciesMs.empty() ? 0.0 : r.latenciesMs.back());
  std::fflush(stdout);
  // The collector is stopped and awaited for up to 30 seconds, so the next store starts without
  // it.
  collector.process->signal(SIGTERM);
  collector.process->wait(std::chrono::seconds(30));
  return r.failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000;
  int connections = 32;
  std::string store = "both";
  // Flags are read in pairs. --new-connections takes no value, so --i cancels half of the step of
  // two. An unknown flag skips its value, and a flag with no value after it ends parsing.
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--new-connections") {  // one connection per submission, as agents do
      keepAlive = false;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      break;
    }
    if (flag == "--requests") {
      requests = std::stoi(argv[i + 1]);
    } else if (flag == "--connections") {
      connections = std::stoi(argv[i + 1]);
    } else if (flag == "--store") {
      store = argv[i + 1];
    }
  }
  // The size printed is that of report 0; other n differ by a few bytes, because the school number
  // has a different number of digits.
  std::printf("%d submissions of %zu bytes from %d clients at once, %s, per store\n", requests,
              reportBody(0).size(), connections,
              keepAlive ? "keep-alive connections" : "a new connection per submission");
  bool ok = true;
  if (store == "sqlite" || store == "both") {
    netcheck::testing::TempDir dir;
    // run comes before && ok, so each store is measured even after an earlier one failed.
    ok = run("sqlite", "sqlite:" + dir.path() + "/load.db", requests, connections) && ok;
  }
  if (store == "postgresql" || store == "both") {
    std::string reason;
    auto* pg = netcheck::testing::sharedPgCluster(reason);
    // A missing cluster is reported and skipped; it leaves ok as it is.
    if (pg == nullptr) {
      std::fprintf(stderr, "postgresql: skipped: %s\n", reason.c_str());
    } else {
      ok = run("postgresql", pg->createDatabase("load"), requests, connections) && ok;
    }
  }
  return ok ? 0 : 1;
}
