// The dashboard at province scale: seeds N reports (200,000 by default) straight through the store,
// starts netcheck-collector over HTTPS on that database, logs in, and prints the median time of
// each page and the throughput of the exports, with the collector's resident memory before and
// during an export. A roster of 20,000 schools is imported as the command line does it (read from
// its CSV, then stored), timed, before the campaign pages are timed.
//
//   dashboard_scale [--reports N] [--store sqlite|postgresql] [--rounds R]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector/roster/roster_csv.h"
#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/processes.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kSchools = 20000;

// The name a school's staff typed: mostly as the roster has it, sometimes with full-width digits
// (which matching folds) or a campus in brackets (which it does not, unless told to).
std::string schoolName(int n) {
  const int school = n % kSchools;
  if (n % 10 == 3) {
    std::string digits;
    for (char c : std::to_string(school)) {
      digits += "\xef\xbc";
      digits += static_cast<char>(0x90 + (c - '0'));  // U+FF10..U+FF19
    }
    return "第" + digits + "中学";
  }
  return "第" + std::to_string(school) + "中学" + (n % 97 == 5 ? "（本部）" : "");
}

// A report as a Mac sends it: the routing table is the bulk, a few KB.
netcheck::ReportRow seedRow(int n) {
  static const std::string routes = [] {
    std::string text = "Routing tables\n\nInternet:\nDestination        Gateway\n";
    for (int i = 0; text.size() < 3500; ++i) {
      text += "10." + std::to_string(i % 250) + ".0/24         link#" + std::to_string(i % 9) +
              "            UCS            en0      !\n";
    }
    return text;
  }();
  static const char* const kCarriers[] = {"电信", "联通", "移动", "电信,联通", ""};
  netcheck::ReportRow row;
  row.clientData = {.School = schoolName(n),
                    .LocalIP = "192.168.1.23",
                    .PublicIP = "203.0.113.7",
                    .ConfiguredDNS = "192.168.1.1, 223.5.5.5",
                    .InterfacesInfo = "en0|192.168.1.23|192.168.1.1,223.5.5.5",
                    .Routes = routes,
                    .OutboundIF = "en0 (192.168.1.23)",
                    .C4Result = "218.0.0.189 (电信), 221.0.0.130 (联通)"};
  char day[40];
  std::snprintf(day, sizeof day, "2024-%02d-%02dT%02d:00:00.000000Z", 1 + (n / 100000) % 12,
                1 + (n / 4000) % 28, n % 24);
  row.receivedAt = day;
  row.sourceIp = "203.0.113." + std::to_string(n % 250);
  row.userAgent = "netcheck-agent/1.0";
  row.analysis.dnsCarriers = kCarriers[n % 5];
  row.analysis.exitCarrier = "电信";
  row.analysis.noDns = n % 7 == 0;
  row.analysis.publicIpMismatch = n % 11 == 0;
  return row;
}

bool seed(const std::string& location, int reports) {
  std::string error;
  auto store = netcheck::openStore(location, error);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", error.c_str());
    return false;
  }
  const auto start = Clock::now();
  std::vector<netcheck::ReportRow> batch;
  std::vector<std::int64_t> ids;
  for (int n = 0; n < reports;) {
    batch.clear();
    for (int i = 0; i < 1000 && n < reports; ++i, ++n) {
      batch.push_back(seedRow(n));
    }
    if (!store->insert(batch, ids, error)) {
      std::fprintf(stderr, "seed: %s\n", error.c_str());
      return false;
    }
  }
  std::printf("seeded %d reports in %.1f s\n", reports, since(start) / 1000);
  return true;
}

// The roster as a region's spreadsheet has it: every school once, 100 districts.
std::int64_t importRoster(const std::string& location) {
  std::string csv = "学校,区县,代码\r\n";
  for (int school = 0; school < kSchools; ++school) {
    csv += "第" + std::to_string(school) + "中学,第" + std::to_string(school % 100) + "区," +
           std::to_string(330100000 + school) + "\r\n";
  }
  std::string error;
  auto store = netcheck::openStore(location, error);
  const auto start = Clock::now();
  auto file = netcheck::parseRosterCsv(csv);
  const double parsed = since(start);
  if (!store || !file.errors.empty() || !store->replaceRoster(file.schools, error)) {
    std::fprintf(stderr, "roster: %s\n",
                 file.errors.empty() ? error.c_str() : file.errors.front().c_str());
    return 0;
  }
  std::printf("imported a roster of %zu schools (%zu bytes) in %.2f s (reading the CSV: %.1f ms)\n",
              file.schools.size(), csv.size(), since(start) / 1000, parsed);
  return file.schools[123].id;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int reports = 200000;
  int rounds = 7;
  std::string kind = "sqlite";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reports") {
      reports = std::stoi(argv[i + 1]);
    } else if (flag == "--store") {
      kind = argv[i + 1];
    } else if (flag == "--rounds") {
      rounds = std::stoi(argv[i + 1]);
    }
  }
  netcheck::testing::TempDir dir;
  std::string reason;
  const auto location = netcheck::testing::freshStoreLocation(kind, "scale", dir.path(), reason);
  if (!location) {
    std::fprintf(stderr, "no %s: %s\n", kind.c_str(), reason.c_str());
    return 1;
  }
  if (!seed(*location, reports)) {
    return 1;
  }
  const std::int64_t rosterSchool = importRoster(*location);
  if (rosterSchool == 0) {
    return 1;
  }
  // The statistics autovacuum would gather within a minute of such a load: the pages are timed
  // on the plans a running service gets, not on those of a table the planner has never seen.
  std::string error;
  if (kind == "postgresql" && !netcheck::testing::analyzeDatabase(*location, error)) {
    std::fprintf(stderr, "analyze: %s\n", error.c_str());
    return 1;
  }
  const std::string certs = dir.path() + "/certs";
  if (netcheck::testing::runProgram({"sh", NETCHECK_DEMO_CERTS_SCRIPT, certs}) != 0) {
    std::fprintf(stderr, "cannot make certificates\n");
    return 1;
  }
  netcheck::testing::writePrivateFile(dir.path() + "/password", "bench-password-1234\n");
  auto collector = netcheck::testing::startCollector(
      {"--listen", "127.0.0.1:0", "--db", *location, "--tls-cert", certs + "/server.pem",
       "--tls-key", certs + "/server.key", "--admin-password-file", dir.path() + "/password"});
  if (collector.url.empty()) {
    std::fprintf(stderr, "collector did not start\n");
    return 1;
  }
  const int port = std::stoi(collector.url.substr(collector.url.rfind(':') + 1));
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(600, 0);

  // Log in as a browser does: the login form's cookie and token, then the password.
  auto form = client.Get("/login");
  if (!form) {
    std::fprintf(stderr, "no login form\n");
    return 1;
  }
  auto cookieOf = [](const httplib::Result& res, const std::string& name) {
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string value = res->get_header_value("Set-Cookie", i);
      if (value.starts_with(name + "=")) {
        return value.substr(0, value.find(';'));
      }
    }
    return std::string();
  };
  std::smatch match;
  std::regex_search(form->body, match, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
  auto loggedIn =
      client.Post("/login", {{"Cookie", cookieOf(form, "nc_login")}},
                  httplib::Params{{"csrf", match[1].str()}, {"password", "bench-password-1234"}});
  const std::string session = loggedIn ? cookieOf(loggedIn, "__Host-nc_session") : "";
  if (session.empty()) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  const httplib::Headers headers = {{"Cookie", session}};

  const std::pair<const char*, std::string> pages[] = {
      {"overview", "/"},
      {"/reports", "/reports"},
      {"/reports?page=2000", "/reports?page=2000"},
      {"school filter", "/reports?school=" + httplib::detail::encode_query_param("第123中学")},
      {"carrier filter", "/reports?carrier=" + httplib::detail::encode_query_param("移动")},
      {"/schools", "/schools"},
      {"one report", "/reports/" + std::to_string(reports / 2)},
      {"/coverage", "/coverage"},
      {"/coverage since 2024-01-01", "/coverage?since=2024-01-01"},
      {"district filter",
       "/coverage?since=2024-01-01&district=" + httplib::detail::encode_query_param("第7区")},
      {"/coverage/missing.csv", "/coverage/missing.csv"},
      {"/unmatched", "/unmatched"},
      {"/schools/N", "/schools/" + std::to_string(rosterSchool)},
      {"/roster", "/roster"},
  };
  std::printf("%s, %d reports, median of %d\n", kind.c_str(), reports, rounds);
  for (const auto& [name, path] : pages) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      auto res = client.Get(path, headers);
      times.push_back(since(start));
      if (!res || res->status != 200) {
        std::fprintf(stderr, "%s: status %d\n", path.c_str(), res ? res->status : -1);
        return 1;
      }
      bytes = res->body.size();
    }
    std::sort(times.begin(), times.end());
    std::printf("  %-28s p50 %8.1f ms  (%zu bytes)\n", name, times[times.size() / 2], bytes);
  }

  // Exports: bytes counted as they arrive, the collector's memory sampled meanwhile.
  for (const char* path : {"/export.csv", "/export.json"}) {
    const pid_t pid = collector.process->pid();
    const long before = residentKiB(pid);
    std::atomic<long> peak{before};
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak.load(), residentKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::size_t bytes = 0;
    const auto start = Clock::now();
    auto res = client.Get(path, headers, [&](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    const double ms = since(start);
    running = false;
    sampler.join();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s failed\n", path);
      return 1;
    }
    std::printf("  %-22s %7.1f MB in %6.2f s = %6.1f MB/s; collector RSS %ld -> peak %ld KiB\n",
                path, static_cast<double>(bytes) / 1e6, ms / 1000,
                static_cast<double>(bytes) / 1e3 / ms, before, peak.load());
  }
  return 0;
}
