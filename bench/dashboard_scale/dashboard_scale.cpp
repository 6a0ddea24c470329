// The dashboard at province scale: seeds N reports (200,000 by default) straight through the store,
// starts netcheck-collector over HTTPS on that database, logs in, and prints the median time of
// each page and the throughput of the exports, with the collector's resident memory before and
// during an export. A roster of 20,000 schools is imported as the command line does it (read from
// its CSV, then stored), timed, before the campaign pages are timed.
//
// Junk names: --junk J adds J reports under J distinct made-up school names, received today, as a
// flood of submissions leaves them; the collector's resident memory is then read after --loads L
// more loads of the campaign pages and the overview, from four connections at once.
// --sql-seed 1 (PostgreSQL) seeds the reports through SQL, copies of a thousand seeded through the
// store, which makes millions of reports in minutes. --compare PATH first times another build of
// the collector on the same database, for figures side by side.
//
// --pages TEXT times only the pages whose name holds TEXT (as printed, "/coverage" for instance).
// --hold S waits S seconds before the timed pages of each collector, saying its process id and the
// database, to attach a profiler. --live 1 stores one more report before each timed load, untimed,
// as a collector that is taking reports sees it: no page can answer from what it kept of the last
// load. --pause MS waits MS milliseconds before each timed load after the first, untimed, so that
// the loads of a page span the store's periodic rereads.
//
// --viewer 1 also logs in as a district viewer of the district of 第123中学 (第23区, a hundredth of
// the schools and reports) and times each page it may see for both, side by side; the exports are
// then the viewer's. The one report shown and the district filter are then of that district.
// --viewer K gives the viewer K districts from 第23区 on (K hundredths of the reports): with K = 10
// at 200,000 reports its scope holds as many reports as one district's at 2,000,000.
//
//   dashboard_scale [--reports N] [--store sqlite|postgresql] [--rounds R] [--roster-schools S]
//                   [--junk J] [--loads L] [--sql-seed 1] [--exports 0] [--compare PATH]
//                   [--pages TEXT] [--live 1] [--hold S] [--pause MS] [--viewer K]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/dashboard/password.h"
#include "collector/roster/roster_csv.h"
#include "collector/store/columns.h"
#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/processes.h"
#include "testing/common/temp_dir.h"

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

// A report under a made-up name, received now: what a flood of junk submissions leaves.
netcheck::ReportRow junkRow(int n, const std::string& now) {
  netcheck::ReportRow row;
  row.clientData = {.School = "测试" + std::to_string(n * 7919 % 1000003) + "号学校",
                    .LocalIP = "10.0.0.1",
                    .PublicIP = "203.0.113.9",
                    .ConfiguredDNS = "10.0.0.1",
                    .InterfacesInfo = "eth0|10.0.0.1|10.0.0.1",
                    .Routes = "default via 10.0.0.254",
                    .OutboundIF = "eth0 (10.0.0.1)",
                    .C4Result = ""};
  row.receivedAt = now;
  row.sourceIp = "2001:db8:" + std::to_string(n % 100) + "::1";
  row.userAgent = "junk/1.0";
  row.analysis.probeFailed = true;
  return row;
}

bool seedRows(const std::string& location, int reports,
              const std::function<netcheck::ReportRow(int)>& make, const char* what) {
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
      batch.push_back(make(n));
    }
    if (!store->insert(batch, ids, error)) {
      std::fprintf(stderr, "seed: %s\n", error.c_str());
      return false;
    }
  }
  std::printf("seeded %d %s in %.1f s\n", reports, what, since(start) / 1000);
  return true;
}

bool seed(const std::string& location, int reports) {
  return seedRows(location, reports, seedRow, "reports");
}

// PostgreSQL: a thousand reports through the store, then the rest as copies of them made by SQL
// (each copy with its own school name and time, as seedRow spreads them), the summary tables
// counted again from the reports afterwards, as the migration that made them does.
bool seedThroughSql(const std::string& location, int reports) {
  constexpr int kSeeded = 1000;
  if (!seed(location, std::min(reports, kSeeded)) || reports <= kSeeded) {
    return reports > 0;
  }
  const auto start = Clock::now();
  std::string columns;
  std::string picked;
  for (auto name : netcheck::kReportTextColumns) {
    if (std::find(netcheck::kDetailColumns.begin(), netcheck::kDetailColumns.end(), name) !=
        netcheck::kDetailColumns.end()) {
      continue;
    }
    const std::string column(name);
    columns += (columns.empty() ? "" : ", ") + column;
    if (column == "school") {
      picked += ", '第' || (g % " + std::to_string(kSchools) + ") || '中学'";
    } else if (column == "received_at") {
      picked += ", TIMESTAMPTZ '2024-01-01 00:00:00+00' + (g % 8760) * INTERVAL '1 hour'";
    } else {
      picked += ", r." + column;
    }
  }
  // The copies' wide columns are short: millions of 3.5 KB routing tables would take gigabytes
  // of disk and change no page but the one report shown.
  std::string details;
  std::string detailValues;
  for (auto name : netcheck::kDetailColumns) {
    details += ", " + std::string(name);
    detailValues += ", left(d." + std::string(name) + ", 40)";
  }
  for (auto flag : netcheck::kReportFlagColumns) {
    columns += ", " + std::string(flag);
    picked += ", r." + std::string(flag);
  }
  std::string totals;
  for (auto flag : netcheck::kReportFlagColumns) {
    totals += ", " + std::string(flag) + " = (SELECT COUNT(*) FROM reports WHERE " +
              std::string(flag) + ")";
  }
  const std::string seeded = std::to_string(kSeeded);
  const std::string sql =
      "BEGIN;ALTER TABLE reports DISABLE TRIGGER reports_summaries;"
      "INSERT INTO reports (" +
      columns + ") SELECT " + picked.substr(2) + " FROM generate_series(" + seeded + ", " +
      std::to_string(reports - 1) + ") g JOIN reports r ON r.id = 1 + g % " + seeded +
      ";INSERT INTO report_details (report_id" + details + ") SELECT r.id" + detailValues +
      " FROM reports r JOIN report_details d ON d.report_id = 1 + (r.id - 1) % " + seeded +
      " WHERE r.id > " + seeded +
      ";ALTER TABLE reports ENABLE TRIGGER reports_summaries;"
      "DELETE FROM school_stats;INSERT INTO school_stats SELECT school, COUNT(*), "
      "MIN(received_at), MAX(id) FROM reports GROUP BY school;"
      "DELETE FROM carrier_stats;INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM "
      "reports GROUP BY dns_carriers;"
      "DELETE FROM quarter_stats;INSERT INTO quarter_stats SELECT " +
      netcheck::postgresDialect().quarterOf("received_at") +
      " AS q, COUNT(*) FROM reports GROUP BY q;"
      "UPDATE report_totals SET reports = (SELECT COUNT(*) FROM reports)" +
      totals + ";COMMIT;";
  std::string error;
  if (!netcheck::testing::runPostgresSql(location, sql, error)) {
    std::fprintf(stderr, "seed through SQL: %s\n", error.c_str());
    return false;
  }
  std::printf("seeded %d more reports through SQL in %.1f s\n", reports - kSeeded,
              since(start) / 1000);
  return true;
}

// The roster as a region's spreadsheet has it: every school once, 100 districts.
std::int64_t importRoster(const std::string& location, int schools) {
  std::string csv = "学校,区县,代码\r\n";
  for (int school = 0; school < schools; ++school) {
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

// The district viewer of --viewer 1: the district of 第123中学, whose reports are those of every
// n with n % kSchools == kViewerSchool among others.
constexpr const char* kViewerName = "district23";
constexpr const char* kViewerPassword = "bench viewer 口令 23";
constexpr const char* kViewerDistrict = "第23区";
constexpr int kViewerSchool = 123;

bool addViewer(const std::string& location, int districts) {
  std::string error;
  auto store = netcheck::openStore(location, error);
  netcheck::Account account{.name = kViewerName,
                            .displayName = kViewerName,
                            .passwordHash = netcheck::hashPassword(kViewerPassword),
                            .role = netcheck::AccountRole::kViewer,
                            .districts = {}};
  for (int d = 0; d < districts; ++d) {
    account.districts.push_back("第" + std::to_string((23 + d) % 100) + "区");
  }
  bool added = false;
  if (!store || !store->addAccount(account, added, error) || !added) {
    std::fprintf(stderr, "viewer account: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Logs in as a browser does: the login form's cookie and token, then the name and password. The
// session cookie, or nothing.
std::optional<std::string> logIn(httplib::SSLClient& client, const std::string& name,
                                 const std::string& password) {
  auto form = client.Get("/login");
  if (!form) {
    std::fprintf(stderr, "no login form\n");
    return std::nullopt;
  }
  auto cookieOf = [](const httplib::Result& res, const std::string& cookie) {
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string value = res->get_header_value("Set-Cookie", i);
      if (value.starts_with(cookie + "=")) {
        return value.substr(0, value.find(';'));
      }
    }
    return std::string();
  };
  std::smatch match;
  std::regex_search(form->body, match, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
  httplib::Params fields{{"csrf", match[1].str()}, {"password", password}};
  if (!name.empty()) {
    fields.emplace("name", name);
  }
  auto loggedIn = client.Post("/login", {{"Cookie", cookieOf(form, "nc_login")}}, fields);
  const std::string session = loggedIn ? cookieOf(loggedIn, "__Host-nc_session") : "";
  if (session.empty()) {
    std::fprintf(stderr, "login as %s failed\n", name.empty() ? "admin" : name.c_str());
    return std::nullopt;
  }
  return session;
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, into a log too
  int reports = 200000;
  int rounds = 7;
  int rosterSchools = kSchools;
  int junk = 0;
  int loads = 20;
  bool sqlSeed = false;
  bool exports = true;
  std::vector<std::string> collectors = {""};
  std::string kind = "sqlite";
  std::string onlyPages;
  bool live = false;
  int viewerDistricts = 0;
  int hold = 0;
  int pauseMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reports") {
      reports = std::stoi(argv[i + 1]);
    } else if (flag == "--store") {
      kind = argv[i + 1];
    } else if (flag == "--rounds") {
      rounds = std::stoi(argv[i + 1]);
    } else if (flag == "--roster-schools") {
      rosterSchools = std::stoi(argv[i + 1]);
    } else if (flag == "--junk") {
      junk = std::stoi(argv[i + 1]);
    } else if (flag == "--loads") {
      loads = std::stoi(argv[i + 1]);
    } else if (flag == "--sql-seed") {
      sqlSeed = std::string(argv[i + 1]) == "1";
    } else if (flag == "--exports") {
      exports = std::string(argv[i + 1]) != "0";
    } else if (flag == "--hold") {
      hold = std::stoi(argv[i + 1]);
    } else if (flag == "--pause") {
      pauseMs = std::stoi(argv[i + 1]);
    } else if (flag == "--live") {
      live = std::string(argv[i + 1]) == "1";
    } else if (flag == "--viewer") {
      viewerDistricts = std::stoi(argv[i + 1]);
    } else if (flag == "--pages") {
      onlyPages = argv[i + 1];
    } else if (flag == "--compare") {
      collectors.insert(collectors.end() - 1, argv[i + 1]);  // this build comes last
    }
  }
  netcheck::testing::TempDir dir;
  std::string reason;
  const auto location = netcheck::testing::freshStoreLocation(kind, "scale", dir.path(), reason);
  if (!location) {
    std::fprintf(stderr, "no %s: %s\n", kind.c_str(), reason.c_str());
    return 1;
  }
  if (!(sqlSeed && kind == "postgresql" ? seedThroughSql(*location, reports)
                                        : seed(*location, reports))) {
    return 1;
  }
  if (junk > 0) {
    char now[40];
    const std::time_t t = std::time(nullptr);
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S.000000Z", std::gmtime(&t));
    const std::string at = now;
    if (!seedRows(
            *location, junk, [&at](int n) { return junkRow(n, at); }, "junk names")) {
      return 1;
    }
  }
  const std::int64_t rosterSchool = importRoster(*location, rosterSchools);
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
  const bool viewer = viewerDistricts > 0;
  if (viewer && !addViewer(*location, viewerDistricts)) {
    return 1;
  }
  const std::string certs = dir.path() + "/certs";
  if (netcheck::testing::runProgram({"sh", NETCHECK_DEMO_CERTS_SCRIPT, certs}) != 0) {
    std::fprintf(stderr, "cannot make certificates\n");
    return 1;
  }
  netcheck::testing::writePrivateFile(dir.path() + "/password", "bench-password-1234\n");
  std::unique_ptr<netcheck::Store> liveStore;
  int liveReports = reports;
  if (live && !(liveStore = netcheck::openStore(*location, error))) {
    std::fprintf(stderr, "store: %s\n", error.c_str());
    return 1;
  }
  // Each collector in turn on the same database: any --compare build, then the one built here.
  const auto timeCollector = [&](const std::string& binary) -> int {
    std::printf("== %s\n", binary.empty() ? "this build" : binary.c_str());
    auto collector = netcheck::testing::startCollector(
        {"--listen", "127.0.0.1:0", "--db", *location, "--tls-cert", certs + "/server.pem",
         "--tls-key", certs + "/server.key", "--admin-password-file", dir.path() + "/password"},
        {}, binary);
    if (collector.url.empty()) {
      std::fprintf(stderr, "collector did not start\n");
      return 1;
    }
    const int port = std::stoi(collector.url.substr(collector.url.rfind(':') + 1));
    httplib::SSLClient client("127.0.0.1", port);
    client.enable_server_certificate_verification(false);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(600, 0);

    const auto administrator = logIn(client, "", "bench-password-1234");
    if (!administrator) {
      return 1;
    }
    const httplib::Headers headers = {{"Cookie", *administrator}};
    // Who loads the pages: the administrator, and the district viewer beside it.
    std::vector<std::pair<std::string, httplib::Headers>> people = {{"administrator", headers}};
    if (viewer) {
      const auto session = logIn(client, kViewerName, kViewerPassword);
      if (!session) {
        return 1;
      }
      people.emplace_back(
          std::string("viewer of ") + kViewerDistrict +
              (viewerDistricts > 1 ? " and " + std::to_string(viewerDistricts - 1) + " more" : ""),
          httplib::Headers{{"Cookie", *session}});
    }
    // A report of the viewer's district when there is a viewer (see kViewerSchool).
    const int shownReport =
        viewer ? kViewerSchool + kSchools * (reports / 2 / kSchools) + 1 : reports / 2;
    const std::string district = viewer ? kViewerDistrict : "第7区";

    const std::pair<const char*, std::string> pages[] = {
        {"overview", "/"},
        {"/reports", "/reports"},
        {"/reports?page=2000", "/reports?page=2000"},
        {"school filter", "/reports?school=" + httplib::detail::encode_query_param("第123中学")},
        {"school filter 第3 (substring)",
         "/reports?school=" + httplib::detail::encode_query_param("第3")},
        {"school filter 第3, page 50",
         "/reports?page=50&school=" + httplib::detail::encode_query_param("第3")},
        {"carrier filter", "/reports?carrier=" + httplib::detail::encode_query_param("移动")},
        {"/schools", "/schools"},
        {"one report", "/reports/" + std::to_string(shownReport)},
        {"/coverage", "/coverage"},
        {"/coverage since 2024-01-01", "/coverage?since=2024-01-01"},
        {"district filter",
         "/coverage?since=2024-01-01&district=" + httplib::detail::encode_query_param(district)},
        {"/coverage/missing.csv", "/coverage/missing.csv"},
        {"/unmatched", "/unmatched"},
        {"/schools/N", "/schools/" + std::to_string(rosterSchool)},
        {"/roster", "/roster"},
    };
    const pid_t pid = collector.process->pid();
    if (hold > 0) {  // time to attach a profiler to the collector, or to ask the database
      std::printf("holding %d s: collector pid %d, database %s\n", hold, static_cast<int>(pid),
                  location->c_str());
      std::this_thread::sleep_for(std::chrono::seconds(hold));
    }
    std::printf(
        "%s, %d reports, %d junk names, %d roster schools, median of %d%s; collector RSS %ld "
        "KiB\n",
        kind.c_str(), reports, junk, rosterSchools, rounds,
        live ? ", a new report before each load" : "", residentKiB(pid));
    for (const auto& [name, path] : pages) {
      if (std::string_view(name).find(onlyPages) == std::string_view::npos) {
        continue;
      }
      std::printf("  %-30s", name);
      for (const auto& [who, session] : people) {
        const bool adminOnly = std::string_view(path) == "/unmatched" || path == "/roster";
        if (who != "administrator" && adminOnly) {
          continue;  // 404 for a viewer
        }
        std::vector<double> times;
        std::size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
          if (r > 0 && pauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          }
          if (live) {
            std::vector<netcheck::ReportRow> row = {seedRow(liveReports++)};
            std::vector<std::int64_t> ids;
            std::string problem;
            if (!liveStore->insert(row, ids, problem)) {
              std::fprintf(stderr, "live report: %s\n", problem.c_str());
              return 1;
            }
          }
          const auto start = Clock::now();
          auto res = client.Get(path, session);
          times.push_back(since(start));
          if (!res || res->status != 200) {
            std::fprintf(stderr, "%s as %s: status %d\n", path.c_str(), who.c_str(),
                         res ? res->status : -1);
            return 1;
          }
          bytes = res->body.size();
        }
        std::sort(times.begin(), times.end());
        std::printf("%s p50 %8.1f ms  max %8.1f ms  (%zu bytes)", people.size() > 1 ? "  " : "",
                    times[times.size() / 2], times.back(), bytes);
        if (people.size() > 1) {
          std::printf(" %s;", who.c_str());
        }
      }
      std::printf("\n");
    }
    std::printf("collector RSS after the timed pages: %ld KiB\n", residentKiB(pid));

    // More loads of the pages that read every reported name, from four connections at once, as
    // the dashboard's worker threads serve them.
    if (loads > 0) {
      const std::string heavy[] = {"/", "/unmatched", "/coverage",
                                   "/schools/" + std::to_string(rosterSchool)};
      std::atomic<int> next{0};
      std::atomic<bool> failedLoad{false};
      const auto start = Clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
          httplib::SSLClient own("127.0.0.1", port);
          own.enable_server_certificate_verification(false);
          own.set_read_timeout(600, 0);
          for (int n = next++; n < loads; n = next++) {
            auto res = own.Get(heavy[static_cast<std::size_t>(n) % std::size(heavy)], headers);
            if (!res || res->status != 200) {
              failedLoad = true;
            }
          }
        });
      }
      for (auto& loader : clients) {
        loader.join();
      }
      if (failedLoad) {
        std::fprintf(stderr, "a page load failed\n");
        return 1;
      }
      std::printf(
          "collector RSS after %d more loads of /, /unmatched, /coverage, /schools/N from 4 "
          "connections (%.1f s): %ld KiB\n",
          loads, since(start) / 1000, residentKiB(pid));
    }
    if (!exports) {
      return 0;
    }

    // Exports: bytes counted as they arrive, the collector's memory sampled meanwhile.
    for (const char* path : {"/export.csv", "/export.json"}) {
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
      auto res = client.Get(path, people.back().second, [&](const char*, std::size_t n) {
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
      std::printf("  %-22s %7.1f MB in %6.2f s = %6.1f MB/s; collector RSS %ld -> peak %ld KiB%s\n",
                  path, static_cast<double>(bytes) / 1e6, ms / 1000,
                  static_cast<double>(bytes) / 1e3 / ms, before, peak.load(),
                  viewer ? " (the viewer's)" : "");
    }
    return 0;
  };
  for (const auto& binary : collectors) {
    if (const int failed = timeCollector(binary)) {
      return failed;
    }
  }
  return 0;
}
