// Retention against both stores: what goes, what stays, and the summaries that the dashboard reads
// without counting the reports table, checked against a count of the reports that stay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <thread>

#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/stored_report.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

constexpr const char* kCutoff = "2024-03-01T00:00:00.000000Z";

ReportRow seeded(const std::string& school, const std::string& receivedAt,
                 const std::string& carriers, bool probeFailed = false, bool noDns = false) {
  ReportRow r = storedReport(school, receivedAt, carriers);
  r.analysis.probeFailed = probeFailed;
  r.analysis.noDns = noDns;
  return r;
}

// The quarter hour of a received_at text, as the summaries count it.
std::int64_t quarterHourOf(const std::string& receivedAt) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  EXPECT_EQ(std::sscanf(receivedAt.c_str(), "%d-%u-%uT%d:%d", &year, &month, &day, &hour, &minute),
            5);
  using namespace std::chrono;
  const auto start =
      sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
      hours{hour} + minutes{minute};
  return duration_cast<seconds>(start.time_since_epoch()).count() / kQuarterSeconds;
}

// What the dashboard's reads give, in a form that compares whole.
struct Overview {
  std::int64_t reports = 0;
  std::int64_t schools = 0;
  std::map<std::string, std::int64_t> carriers;
  std::array<std::int64_t, kReportFlags.size()> flags{};
  std::map<std::int64_t, std::int64_t> quarters;
  // school -> reports, first time, latest id, latest time, latest flags
  std::map<std::string, std::tuple<std::int64_t, std::string, std::int64_t, std::string,
                                   std::array<bool, kReportFlags.size()>>>
      perSchool;
  std::vector<std::int64_t> latestOrder;  // latestPerSchool's order of latest ids
  std::vector<std::string> carrierWords;

  bool operator==(const Overview&) const = default;
};

void PrintTo(const Overview& o, std::ostream* out) {
  *out << "reports " << o.reports << ", schools " << o.schools << "; carriers";
  for (const auto& [word, count] : o.carriers) {
    *out << " '" << word << "' " << count;
  }
  *out << "; flags";
  for (auto count : o.flags) {
    *out << " " << count;
  }
  *out << "; quarters";
  for (const auto& [quarter, count] : o.quarters) {
    *out << " " << quarter << ":" << count;
  }
  *out << "; schools";
  for (const auto& [school, stats] : o.perSchool) {
    *out << " '" << school << "' " << std::get<0>(stats) << " from " << std::get<1>(stats)
         << " latest " << std::get<2>(stats) << " at " << std::get<3>(stats);
  }
  *out << "; order";
  for (auto id : o.latestOrder) {
    *out << " " << id;
  }
  *out << "; words";
  for (const auto& word : o.carrierWords) {
    *out << " " << word;
  }
}

// The overview as the store's summaries give it.
Overview fromSummaries(Store& store) {
  Overview out;
  std::string error;
  ReportSummary summary;
  EXPECT_TRUE(store.summarize(summary, error)) << error;
  out.reports = summary.reports;
  out.schools = summary.schools;
  for (const auto& c : summary.perCarrier) {
    out.carriers[c.text] = c.count;
  }
  out.flags = summary.perFlag;
  for (const auto& q : summary.perQuarter) {
    out.quarters[q.quarter] = q.count;
  }
  ReportedNames names;
  EXPECT_TRUE(store.reportedNames(names, error)) << error;
  for (const auto& n : names ? *names : std::vector<ReportedName>{}) {
    out.perSchool[n.school] = {n.reports, n.firstAt, n.latestId, n.latestAt, n.latestFlags};
  }
  std::vector<SchoolLatest> latest;
  std::int64_t total = 0;
  EXPECT_TRUE(store.latestPerSchool(0, 1000, latest, total, error)) << error;
  EXPECT_EQ(total, static_cast<std::int64_t>(latest.size()));
  for (const auto& l : latest) {
    out.latestOrder.push_back(l.latest.id);
    // latestPerSchool and reportedNames read the same table; both must agree with the recount.
    const auto& school = out.perSchool[l.latest.row.clientData.School];
    EXPECT_EQ(std::get<0>(school), l.reports) << l.latest.row.clientData.School;
    EXPECT_EQ(std::get<1>(school), l.firstAt) << l.latest.row.clientData.School;
    EXPECT_EQ(std::get<2>(school), l.latest.id) << l.latest.row.clientData.School;
  }
  EXPECT_TRUE(store.carriers(out.carrierWords, error)) << error;
  std::sort(out.carrierWords.begin(), out.carrierWords.end());
  return out;
}

// The overview counted from the reports that are there.
Overview recount(Store& store, std::vector<StoredReport>& rows) {
  std::string error;
  rows.clear();
  EXPECT_TRUE(store.listAfter(0, 1000000, rows, error)) << error;
  Overview out;
  std::map<std::string, std::int64_t> joined;
  for (const auto& r : rows) {
    ++out.reports;
    ++joined[r.row.analysis.dnsCarriers];
    const auto flags = reportFlags(r.row);
    for (std::size_t i = 0; i < flags.size(); ++i) {
      out.flags[i] += flags[i] ? 1 : 0;
    }
    ++out.quarters[quarterHourOf(r.row.receivedAt)];
    auto [it, added] = out.perSchool.try_emplace(r.row.clientData.School, 0, r.row.receivedAt, r.id,
                                                 r.row.receivedAt, flags);
    auto& [reports, firstAt, latestId, latestAt, latestFlags] = it->second;
    ++reports;
    firstAt = std::min(firstAt, r.row.receivedAt);
    if (r.id > latestId) {
      latestId = r.id;
      latestAt = r.row.receivedAt;
      latestFlags = flags;
    }
  }
  out.schools = static_cast<std::int64_t>(out.perSchool.size());
  std::vector<CountedText> perJoined;
  for (const auto& [text, count] : joined) {
    perJoined.push_back({text, count});
  }
  std::vector<std::int64_t> latestIds;
  for (const auto& [school, stats] : out.perSchool) {
    latestIds.push_back(std::get<2>(stats));
  }
  std::sort(latestIds.rbegin(), latestIds.rend());
  out.latestOrder = latestIds;
  // countCarriers is the summary's own fold of the joined values into words.
  for (const auto& [word, count] : [&] {
         std::map<std::string, std::int64_t> words;
         for (const auto& [text, count] : joined) {
           const auto split = splitCarriers(text);
           if (split.empty()) {
             words[""] += count;
           }
           for (const auto& w : split) {
             words[w] += count;
           }
         }
         return words;
       }()) {
    out.carriers[word] = count;
    if (!word.empty()) {
      out.carrierWords.push_back(word);
    }
  }
  return out;
}

class Retention : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    const auto found = testing::freshStoreLocation(GetParam(), "retention", dir_.path(), reason);
    if (!found) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    location_ = *found;
    ASSERT_FALSE(location_.empty());
    store_ = openStore(location_, error_);
    ASSERT_TRUE(store_) << error_;
  }

  std::vector<std::int64_t> insert(const std::vector<ReportRow>& rows) {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(store_->insert(rows, ids, error_)) << error_;
    return ids;
  }

  // Deletes before kCutoff in batches of `batch` until a batch comes back short; the total.
  std::size_t deleteAll(Store& store, std::size_t batch) {
    std::size_t total = 0;
    for (int round = 0; round < 1000; ++round) {
      std::size_t deleted = 0;
      std::string error;
      EXPECT_TRUE(store.deleteReportsBefore(kCutoff, batch, deleted, error)) << error;
      EXPECT_LE(deleted, batch);
      total += deleted;
      if (deleted < batch) {
        return total;
      }
    }
    ADD_FAILURE() << "deletion did not end";
    return total;
  }

  testing::TempDir dir_;
  std::string location_;
  std::unique_ptr<Store> store_;
  std::string error_;
};

TEST_P(Retention, OldReportsGoNewOnesStayAndEverySummaryMatchesARecount) {
  const auto ids = insert({
      // Gone whole: the school leaves the summaries, and so do its carrier word and quarters.
      seeded("旧学校", "2024-01-05T08:00:00.000000Z", "铁通", true),
      seeded("旧学校", "2024-02-10T09:20:00.000000Z", "铁通", false, true),
      // Its first report goes: the first time becomes that of its oldest report left.
      seeded("第一中学", "2024-02-01T10:00:00.000000Z", "电信", true, true),
      seeded("第一中学", "2024-03-02T11:00:00.000000Z", "电信,联通"),
      seeded("第一中学", "2024-03-05T12:00:00.000000Z", "联通", true),
      // Its latest report by id is old (a clock set back): the latest becomes the one before.
      seeded("第二中学", "2024-03-03T00:00:00.000000Z", "移动"),
      seeded("第二中学", "2024-02-28T23:59:59.999999Z", "", true),
      // On the cutoff exactly: received at it, not before it, so kept.
      seeded("第三中学", kCutoff, "电信"),
      // A quarter hour that keeps one report of two.
      seeded("第四中学", "2024-02-29T23:50:00.000000Z", "电信"),
      seeded("第四中学", "2024-03-01T00:10:00.000000Z", "电信"),
  });
  ASSERT_EQ(ids.size(), 10U);
  std::vector<StoredReport> before;
  ASSERT_EQ(fromSummaries(*store_), recount(*store_, before));

  // Batches of 2: several transactions, the last one short.
  EXPECT_EQ(deleteAll(*store_, 2), 5U);
  std::vector<StoredReport> left;
  const Overview counted = recount(*store_, left);
  std::vector<std::int64_t> leftIds;
  for (const auto& r : left) {
    leftIds.push_back(r.id);
    EXPECT_GE(r.row.receivedAt, std::string(kCutoff));
  }
  EXPECT_EQ(leftIds, (std::vector<std::int64_t>{ids[3], ids[4], ids[5], ids[7], ids[9]}));
  // The details went with their reports.
  StoredReport gone;
  bool found = true;
  ASSERT_TRUE(store_->getReport(ids[0], gone, found, error_)) << error_;
  EXPECT_FALSE(found);

  const Overview summarized = fromSummaries(*store_);
  EXPECT_EQ(summarized, counted);
  // The cases above, by name, so that a failure says which.
  EXPECT_EQ(summarized.perSchool.count("旧学校"), 0U);
  EXPECT_EQ(std::get<1>(summarized.perSchool.at("第一中学")), "2024-03-02T11:00:00.000000Z");
  EXPECT_EQ(std::get<2>(summarized.perSchool.at("第二中学")), ids[5]);
  EXPECT_EQ(summarized.carriers.count("铁通"), 0U);
  EXPECT_EQ(summarized.carriers.count(""), 0U);
  EXPECT_EQ(summarized.reports, 5);
  EXPECT_EQ(summarized.flags[0], 1);  // probe_failed: the one of 2024-03-05
  EXPECT_EQ(summarized.flags[1], 0);  // no_dns: none left

  // Nothing older is left: a further run deletes nothing and changes nothing.
  EXPECT_EQ(deleteAll(*store_, 2), 0U);
  EXPECT_EQ(fromSummaries(*store_), counted);

  // The reports that stay still count as before when new ones come.
  insert({seeded("旧学校", "2024-03-10T00:00:00.000000Z", "铁通"),
          seeded("第一中学", "2024-03-11T00:00:00.000000Z", "电信")});
  std::vector<StoredReport> later;
  EXPECT_EQ(fromSummaries(*store_), recount(*store_, later));
}

TEST_P(Retention, TwoConnectionsDeletingTheSameRangeAtOnceCountEachReportOnce) {
  std::vector<ReportRow> rows;
  for (int i = 0; i < 240; ++i) {
    const bool old = i % 4 != 0;
    char at[40];
    std::snprintf(at, sizeof at, "2024-%02d-%02dT%02d:%02d:00.000000Z", old ? 2 : 3, 1 + i % 28,
                  i % 24, (i * 7) % 60);
    rows.push_back(
        seeded("学校" + std::to_string(i % 13), at, i % 3 == 0 ? "电信" : "联通", i % 5 == 0));
  }
  ASSERT_EQ(insert(rows).size(), rows.size());
  auto other = openStore(location_, error_);
  ASSERT_TRUE(other) << error_;

  std::atomic<std::size_t> second{0};
  std::thread racer([&] { second = deleteAll(*other, 7); });
  const std::size_t first = deleteAll(*store_, 7);
  racer.join();
  EXPECT_EQ(first + second, 180U);
  std::vector<StoredReport> left;
  const Overview counted = recount(*store_, left);
  EXPECT_EQ(left.size(), 60U);
  EXPECT_EQ(fromSummaries(*store_), counted);
}

TEST_P(Retention, AZeroLimitDeletesNothing) {
  insert({seeded("旧学校", "2024-01-05T08:00:00.000000Z", "铁通")});
  std::size_t deleted = 1;
  ASSERT_TRUE(store_->deleteReportsBefore(kCutoff, 0, deleted, error_)) << error_;
  EXPECT_EQ(deleted, 0U);
  std::vector<StoredReport> left;
  EXPECT_EQ(recount(*store_, left).reports, 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, Retention, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
