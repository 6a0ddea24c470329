// The roster's store calls at province scale, straight through the store: seeds N reports (50,000
// by default) under M school names (25,000 by default), then times a first import of S schools
// (20,000 by default), an import again that keeps half of them (their codes changed) and lists as
// many new ones, the reported names (a store's first call, and a call again after 10 new reports),
// and one school's history found among 1,000 names. Each figure is the median of R rounds; every
// import is one transaction.
//
//   roster_store [--reports N] [--names M] [--schools S] [--store sqlite|postgresql] [--rounds R]
//   [--db LOCATION] [--analyze 0]
//
// --db runs on a database of one's own (which it fills) instead of a throw-away one. On PostgreSQL
// the tables are analysed after the seed, as autovacuum does within a minute of such a load in
// service; --analyze 0 times the calls on the statistics the seed left instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The new reports before each repeated call of the reported names.
constexpr int kNewReports = 10;

netcheck::ReportRow seedRow(int n, int names) {
  netcheck::ReportRow row;
  row.clientData = {.School = "第" + std::to_string(n % names) + "中学",
                    .LocalIP = "192.168.1.23",
                    .PublicIP = "203.0.113.7",
                    .ConfiguredDNS = "192.168.1.1",
                    .InterfacesInfo = "en0|192.168.1.23|192.168.1.1",
                    .Routes = "routes\n",
                    .OutboundIF = "en0 (192.168.1.23)",
                    .C4Result = "218.0.0.189 (电信)"};
  char at[40];
  std::snprintf(at, sizeof at, "2024-%02d-%02dT%02d:00:00.000000Z", 1 + (n / 50000) % 12,
                1 + (n / 2000) % 28, n % 24);
  row.receivedAt = at;
  row.sourceIp = "203.0.113.7";
  row.analysis.dnsCarriers = "电信";
  row.analysis.noDns = n % 7 == 0;
  return row;
}

// Schools `first` to `first + count - 1`, in districts of 200.
std::vector<netcheck::RosterSchool> schools(int first, int count, const std::string& code) {
  std::vector<netcheck::RosterSchool> out;
  for (int n = first; n < first + count; ++n) {
    out.push_back({.name = "第" + std::to_string(n) + "中学",
                   .district = "第" + std::to_string(n / 200) + "区",
                   .code = code + std::to_string(n)});
  }
  return out;
}

// The median time of `rounds` runs of `step`, each after an untimed `prepare`, in milliseconds;
// -1 when a run fails.
using Step = std::function<bool(std::string&)>;
double medianMillis(int rounds, const Step& prepare, const Step& step) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    std::string error;
    if (!prepare(error)) {
      std::fprintf(stderr, "failed: %s\n", error.c_str());
      return -1;
    }
    const auto start = Clock::now();
    if (!step(error)) {
      std::fprintf(stderr, "failed: %s\n", error.c_str());
      return -1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reports = 50000;
  int nameCount = 25000;
  int schoolCount = 20000;
  int rounds = 5;
  bool analyzed = true;
  std::string kind = "sqlite";
  std::string own;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reports") {
      reports = std::stoi(argv[i + 1]);
    } else if (flag == "--names") {
      nameCount = std::max(1, std::stoi(argv[i + 1]));
    } else if (flag == "--schools") {
      schoolCount = std::stoi(argv[i + 1]);
    } else if (flag == "--store") {
      kind = argv[i + 1];
    } else if (flag == "--db") {
      own = argv[i + 1];
    } else if (flag == "--analyze") {
      analyzed = std::string(argv[i + 1]) != "0";
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::stoi(argv[i + 1]));
    }
  }
  netcheck::testing::TempDir dir;
  std::string error;
  const auto location =
      own.empty() ? netcheck::testing::freshStoreLocation(kind, "roster", dir.path(), error)
                  : std::optional<std::string>(own);
  if (!location || location->empty()) {
    std::fprintf(stderr, "no %s: %s\n", kind.c_str(), error.c_str());
    return 1;
  }
  auto writer = netcheck::openStore(*location, error);
  auto store = writer ? writer->openReader(error) : nullptr;
  if (!store) {
    std::fprintf(stderr, "store: %s\n", error.c_str());
    return 1;
  }
  std::vector<netcheck::ReportRow> batch;
  std::vector<std::int64_t> ids;
  for (int n = 0; n < reports;) {
    batch.clear();
    for (int i = 0; i < 1000 && n < reports; ++i, ++n) {
      batch.push_back(seedRow(n, nameCount));
    }
    if (!writer->insert(batch, ids, error)) {
      std::fprintf(stderr, "seed: %s\n", error.c_str());
      return 1;
    }
  }

  const bool postgres = location->rfind("postgres", 0) == 0;
  if (postgres && analyzed && !netcheck::testing::analyzeDatabase(*location, error)) {
    std::fprintf(stderr, "analyze: %s\n", error.c_str());
    return 1;
  }

  const auto first = schools(0, schoolCount, "A");
  const auto second = schools(schoolCount / 2, schoolCount, "B");
  const auto replace = [&](const std::vector<netcheck::RosterSchool>& list, std::string& failure) {
    auto copy = list;
    return store->replaceRoster(copy, failure);
  };
  const Step nothing = [](std::string&) { return true; };
  // Each first import starts from an empty roster, so that it inserts every school.
  const double firstImport = medianMillis(
      rounds, [&](std::string& failure) { return replace({}, failure); },
      [&](std::string& failure) { return replace(first, failure); });
  const double againImport = medianMillis(
      rounds, [&](std::string& failure) { return replace(first, failure); },
      [&](std::string& failure) { return replace(second, failure); });
  // The reported names: the first call of a store reads every name; a later one, after a few new
  // reports (one of them under a new name), only the names those changed.
  netcheck::ReportedNames names;
  std::unique_ptr<netcheck::Store> reader;
  const double reported = medianMillis(
      rounds,
      [&](std::string& failure) {
        // A new connection warmed by a read of the same join, as the dashboard's connection is by
        // the pages it served before: a new server process takes much longer over its first
        // large join.
        reader = writer->openReader(failure);
        std::vector<netcheck::SchoolLatest> latest;
        std::int64_t total = 0;
        return reader != nullptr && reader->latestPerSchool(0, static_cast<std::size_t>(nameCount),
                                                            latest, total, failure);
      },
      [&](std::string& failure) { return reader->reportedNames(names, failure); });
  const std::size_t firstNames = names ? names->size() : 0;
  int added = 0;
  const double reportedAgain = medianMillis(
      rounds,
      [&](std::string& failure) {
        batch.clear();
        for (int i = 0; i < kNewReports; ++i, ++added) {
          batch.push_back(seedRow(reports + added, nameCount));
        }
        batch.back().clientData.School = "新校" + std::to_string(added);
        return writer->insert(batch, ids, failure);
      },
      [&](std::string& failure) { return reader->reportedNames(names, failure); });
  std::vector<std::string> asked;
  for (int n = 0; n < 1000; ++n) {
    asked.push_back("第" + std::to_string(n * (nameCount / 1000 + 1) % nameCount) + "中学");
  }
  std::vector<netcheck::StoredReport> history;
  const double ofSchools = medianMillis(rounds, nothing, [&](std::string& failure) {
    return store->reportsOfSchools(asked, 200, history, failure);
  });

  std::printf("store %s, %d reports, %d names, %d schools, median of %d%s\n",
              own.empty() ? kind.c_str() : "given", reports, nameCount, schoolCount, rounds,
              postgres && !analyzed ? ", not analysed" : "");
  std::printf("  first import (into an empty roster)  %9.1f ms\n", firstImport);
  std::printf("  import again (half kept)             %9.1f ms\n", againImport);
  std::printf("  reported names, first call (%zu)    %9.1f ms\n", firstNames, reported);
  std::printf("  again after %d new reports (%zu)    %9.1f ms\n", kNewReports,
              names ? names->size() : 0, reportedAgain);
  std::printf("  reports of 1,000 names (%zu rows)     %9.1f ms\n", history.size(), ofSchools);
  return firstImport < 0 || againImport < 0 || reported < 0 || reportedAgain < 0 || ofSchools < 0
             ? 1
             : 0;
}
