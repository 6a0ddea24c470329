// The campaign's pages over HTTP on 127.0.0.1, against a seeded roster and reports in SQLite:
// coverage per district in a window and under filters, the CSV of the missing schools, a school's
// history with its change marks, and the links from the older pages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "collector/dashboard/campaign_pages.h"
#include "collector/dashboard/dashboard.h"
#include "common/text/csv.h"
#include "testing/collector/dashboard_session.h"
#include "testing/collector/processes.h"
#include "testing/collector/stored_report.h"

namespace netcheck {
namespace {

// A value that would run as script if echoed raw, and the form the pages must show instead. The
// hostile-names test looks for the second and forbids the first.
const std::string kScript = "<script>alert(1)</script>";
const std::string kScriptEscaped = "&lt;script&gt;alert(1)&lt;/script&gt;";

// One report to seed: the name as the school typed it, the UTC receipt time, and the two fields
// that the history marks as changes.
struct Seed {
  std::string school;
  std::string receivedAt;
  std::string publicIp = "203.0.113.7";
  bool routesMissing = false;
};

class CampaignPages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Each test gets a fresh SQLite file in its own temporary directory.
    store_ = openSqliteStore(dir_.path() + "/reports.db", error);
    ASSERT_TRUE(store_) << error;
  }

  // Starts the dashboard (in China Standard Time) and logs in.
  void start() { ASSERT_NO_FATAL_FAILURE(dashboard_.start(*store_, dir_.path())); }

  httplib::Result get(const std::string& path) { return dashboard_.get(path); }

  // The roster's schools, their ids as the store gave them.
  std::vector<RosterSchool> roster(std::vector<RosterSchool> schools) {
    std::string error;
    // A failed replace is reported with EXPECT, not ASSERT, so the test goes on and its own checks
    // then fail.
    EXPECT_TRUE(store_->replaceRoster(schools, error)) << error;
    return schools;
  }

  void addReports(const std::vector<Seed>& seeds) {
    std::vector<ReportRow> rows;
    for (const auto& seed : seeds) {
      ReportRow row = storedReport(seed.school, seed.receivedAt);
      row.clientData.PublicIP = seed.publicIp;
      row.analysis.exitCarrier = "电信";
      row.analysis.routesMissing = seed.routesMissing;
      rows.push_back(row);
    }
    // The ids go unused; the tests rely on the store numbering reports 1, 2, 3… in seed order, as
    // the /reports/N links they look for show.
    std::vector<std::int64_t> ids;
    std::string error;
    ASSERT_TRUE(store_->insert(rows, ids, error)) << error;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  DashboardSession dashboard_;  // last: it stops before the store closes
};

// The text between the element with `id` and the end of its table.
std::string tableOf(const std::string& page, const std::string& id) {
  const auto start = page.find("id=\"" + id + "\"");
  // Returns empty when the id is absent. If no </table> follows, find gives npos and substr takes
  // the rest of the page.
  if (start == std::string::npos) {
    return {};
  }
  return page.substr(start, page.find("</table>", start) - start);
}

std::string districtRow(const std::string& district, int schools, int reported) {
  // The last cell is schools minus reported: districtRow("城东区", 2, 1) ends in <td>1</td></tr>.
  return "<tr><td>" + district + "</td><td>" + std::to_string(schools) + "</td><td>" +
         std::to_string(reported) + "</td><td>" + std::to_string(schools - reported) + "</td></tr>";
}

// Two districts of two schools. In China Standard Time, 第二中学's latest report (16:30 UTC on
// 4 March) belongs to 5 March; 育才中学 last reported in February; 第三中学 never did.
class SeededCampaign : public CampaignPages {
 protected:
  void SetUp() override {
    CampaignPages::SetUp();
    // The code "=1+1" serves the CSV test, which expects it written as text; 第二中学 has an empty
    // code.
    schools_ = roster({{.name = "第1实验小学", .district = "城东区", .code = "3301001"},
                       {.name = "育才中学", .district = "城东区", .code = "=1+1"},
                       {.name = "第二中学", .district = "城西区", .code = ""},
                       {.name = "第三中学", .district = "城西区", .code = "3302003"}});
    // Received in this order, the reports get ids 1 to 4, which the assertions below name in
    // /reports/N links.
    addReports({{.school = "育才中学", .receivedAt = "2024-02-20T01:00:00.000000Z"},
                {.school = "第二中学", .receivedAt = "2024-02-01T01:00:00.000000Z"},
                {.school = "第二中学", .receivedAt = "2024-03-04T16:30:00.000000Z"},
                // Full-width digit and a trailing space: the same school.
                {.school = "第１实验小学 ",
                 .receivedAt = "2024-03-05T02:00:00.000000Z",
                 .routesMissing = true}});
    start();
  }
  std::vector<RosterSchool> schools_;
};

TEST_F(SeededCampaign, CountsEachDistrictInTheWindowOfTheZonesDays) {
  struct Case {
    std::string since;
    int eastReported;
    int westReported;
  };
  // From 5 March, east counts only the 10:00 local report on 5 March, and west only 第二中学's 00:30
  // local. From 6 March nothing counts. From 20 February 育才中学 joins east, while west stays at 1
  // because 第三中学 never reported. From 1 January nothing more is added.
  for (const Case& c : {Case{"2024-03-05", 1, 1}, Case{"2024-03-06", 0, 0},
                        Case{"2024-02-20", 2, 1}, Case{"2024-01-01", 2, 1}}) {
    SCOPED_TRACE(c.since);
    auto res = get("/coverage?since=" + c.since);
    ASSERT_EQ(res->status, 200);
    const std::string districts = tableOf(res->body, "districts");
    EXPECT_NE(districts.find(districtRow("城东区", 2, c.eastReported)), std::string::npos);
    EXPECT_NE(districts.find(districtRow("城西区", 2, c.westReported)), std::string::npos);
    // The headline total is the sum of the two districts, out of a roster of 4.
    EXPECT_NE(res->body.find("已上报 <span id=\"reported-count\">" +
                             std::to_string(c.eastReported + c.westReported) +
                             "</span> / 共 <span id=\"roster-count\">4</span>"),
              std::string::npos);
  }

  const std::string page = get("/coverage?since=2024-03-05")->body;
  const std::string missing = tableOf(page, "missing");
  const std::string reported = tableOf(page, "reported");
  // The missing: by district then name, each with its last report before the window, if any.
  const auto yucai =
      missing.find("<a href=\"/schools/" + std::to_string(schools_[1].id) + "\">育才中学</a>");
  const auto third = missing.find("第三中学");
  ASSERT_NE(yucai, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(yucai, third);
  // Report 1 was received at 01:00 UTC and is shown in China Standard Time, eight hours later.
  EXPECT_NE(missing.find("<a href=\"/reports/1\">2024-02-20 09:00:00</a>"), std::string::npos);
  EXPECT_NE(missing.find("从未上报"), std::string::npos);
  // Both of these reported inside the window, so neither is missing.
  EXPECT_EQ(missing.find("第1实验小学"), std::string::npos);
  EXPECT_EQ(missing.find("第二中学"), std::string::npos);
  // The reported: the latest first, with its report, its flags and the school's history.
  const auto first = reported.find("<a href=\"/schools/" + std::to_string(schools_[0].id) + "\">");
  const auto second = reported.find("第二中学");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(reported.find("<a href=\"/reports/4\">2024-03-05 10:00:00</a>"), std::string::npos);
  EXPECT_NE(reported.find("缺少路由表"), std::string::npos);
  // The CSV link keeps the same window.
  EXPECT_NE(page.find("href=\"/coverage/missing.csv?since=2024-03-05\""), std::string::npos);
}

TEST_F(SeededCampaign, NarrowsByDistrictAndFlagAndRefusesAMalformedQuery) {
  // The query picks one district by its percent-encoded name. The district table and the missing
  // list then hold only that district's schools.
  const std::string west =
      get("/coverage?since=2024-03-05&district=%E5%9F%8E%E8%A5%BF%E5%8C%BA")->body;
  EXPECT_EQ(tableOf(west, "districts").find("城东区"), std::string::npos);
  EXPECT_NE(tableOf(west, "districts").find(districtRow("城西区", 2, 1)), std::string::npos);
  EXPECT_NE(west.find("<option value=\"城西区\" selected>"), std::string::npos);
  EXPECT_NE(west.find("<option value=\"城东区\">"), std::string::npos);  // still a choice
  EXPECT_EQ(tableOf(west, "missing").find("育才中学"), std::string::npos);
  EXPECT_NE(tableOf(west, "missing").find("第三中学"), std::string::npos);
  // The export link keeps the district, with its & written as &amp; in the HTML.
  EXPECT_NE(west.find("missing.csv?since=2024-03-05&amp;district=%E5%9F%8E%E8%A5%BF%E5%8C%BA"),
            std::string::npos);

  // The flag narrows the reporting schools to those whose latest report has it; the counts and
  // the missing stay.
  const std::string flagged = get("/coverage?since=2024-03-05&flag=routes_missing")->body;
  // 第1实验小学's report has routesMissing set; 第二中学's does not.
  EXPECT_NE(tableOf(flagged, "reported").find("第1实验小学"), std::string::npos);
  EXPECT_EQ(tableOf(flagged, "reported").find("第二中学"), std::string::npos);
  EXPECT_NE(tableOf(flagged, "districts").find(districtRow("城西区", 2, 1)), std::string::npos);
  EXPECT_NE(tableOf(flagged, "missing").find("育才中学"), std::string::npos);

  // A month out of range, an unpadded date, a non-date and an unknown flag are each refused on
  // both the page and the CSV, and the error page does not echo the tag.
  for (const std::string query :
       {"since=2024-13-01", "since=2024-3-5", "since=%3Cb%3E", "since=2024-03-05&flag=bogus"}) {
    auto res = get("/coverage?" + query);
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(get("/coverage/missing.csv?" + query)->status, 400) << query;
    EXPECT_EQ(res->body.find("<b>"), std::string::npos);
  }
}

TEST_F(SeededCampaign, MissingCsvListsTheSchoolsToPhoneAsTheExportWritesCells) {
  // Only the schools with no report since 5 March appear: 育才中学 with its last earlier report, and
  // 第三中学 with an empty date. The BOM comes first, the header is bare, each data field is quoted,
  // and rows are ordered by district then name.
  auto res = get("/coverage/missing.csv?since=2024-03-05");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  // A code that a spreadsheet would run as a formula is written as text.
  EXPECT_EQ(res->body, std::string(kUtf8Bom) +
                           "区县,学校,代码,最近一次上报\r\n"
                           "\"城东区\",\"育才中学\",\"'=1+1\",\"2024-02-20 09:00:00\"\r\n"
                           "\"城西区\",\"第三中学\",\"3302003\",\"\"\r\n");
  EXPECT_EQ(
      get("/coverage/missing.csv?since=2024-03-05&district=%E5%9F%8E%E8%A5%BF%E5%8C%BA")->body,
      std::string(kUtf8Bom) +
          "区县,学校,代码,最近一次上报\r\n\"城西区\",\"第三中学\",\"3302003\",\"\"\r\n");
  // After every report, every school is missing.
  EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 3);
  const std::string all = get("/coverage/missing.csv?since=2024-03-06")->body;
  // Five line ends: the header and all four roster schools.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5);
}

TEST_F(SeededCampaign, OlderPagesLinkToTheHistoryOfTheirRosterSchool) {
  // The history of 第1实验小学, the school that report 4 reached under a full-width digit and a
  // trailing space.
  const std::string history = "href=\"/schools/" + std::to_string(schools_[0].id) + "\"";
  EXPECT_NE(get("/reports/4")->body.find(history), std::string::npos);
  // Report 1 belongs to 育才中学, so its page has no link to this history.
  EXPECT_EQ(get("/reports/1")->body.find(history), std::string::npos);
  const std::string schools = get("/schools")->body;
  // The schools page shows the name as reported and still links it to the matching roster school.
  EXPECT_NE(schools.find(history + ">第１实验小学 </a>"), std::string::npos);
  EXPECT_NE(schools.find("href=\"/schools/" + std::to_string(schools_[1].id) + "\""),
            std::string::npos);
}

TEST_F(CampaignPages, HistoryMarksWhatChangedFromOneReportToTheNext) {
  // One roster school; the fourth report comes from a school that is not on it.
  const auto schools = roster({{.name = "育才中学", .district = "城东区", .code = "3301002"}});
  // Under two spellings; the middle report changes the public address and gains a flag, the
  // newest changes nothing.
  addReports({{.school = "育才中学", .receivedAt = "2024-03-01T01:00:00.000000Z"},
              {.school = "育才中学 ",
               .receivedAt = "2024-03-02T01:00:00.000000Z",
               .publicIp = "198.51.100.9",
               .routesMissing = true},
              {.school = "育才中学 ",
               .receivedAt = "2024-03-03T01:00:00.000000Z",
               .publicIp = "198.51.100.9",
               .routesMissing = true},
              {.school = "另一所学校", .receivedAt = "2024-03-04T01:00:00.000000Z"}});
  start();
  auto res = get("/schools/" + std::to_string(schools[0].id));
  ASSERT_EQ(res->status, 200);
  const std::string table = tableOf(res->body, "history");
  // Both spellings are listed, joined with 、.
  EXPECT_NE(res->body.find("<td>育才中学 、育才中学</td>"),
            std::string::npos);  // names, newest first
  EXPECT_NE(res->body.find("<td>3301002</td>"), std::string::npos);
  // Three reports matched; the other school's report is not counted.
  EXPECT_NE(res->body.find("id=\"history-count\">3<"), std::string::npos);
  EXPECT_EQ(table.find("另一所学校"), std::string::npos);
  // Newest first, each row's changes against the one below it.
  const auto newest = table.find("/reports/3\"");
  const auto middle = table.find("/reports/2\"");
  const auto oldest = table.find("/reports/1\"");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_LT(newest, middle);
  ASSERT_LT(middle, oldest);
  // Each row is cut from its own report link up to the next one's.
  const std::string newestRow = table.substr(newest, middle - newest);
  const std::string middleRow = table.substr(middle, oldest - middle);
  const std::string oldestRow = table.substr(oldest);
  // The newest repeats the middle report's address and flag, so nothing is marked.
  EXPECT_EQ(newestRow.find("【变】"), std::string::npos);
  EXPECT_NE(newestRow.find("无变化"), std::string::npos);
  EXPECT_NE(middleRow.find("<td class=\"changed\"><span class=\"change-mark\">【变】</span>"
                           "198.51.100.9（电信）</td>"),
            std::string::npos);
  EXPECT_NE(middleRow.find("<td class=\"changed\"><span class=\"change-mark\">【变】</span>"
                           "缺少路由表</td>"),
            std::string::npos);
  EXPECT_NE(middleRow.find("【变】公网地址、标记"), std::string::npos);
  EXPECT_EQ(middleRow.find("<td class=\"changed\"><span class=\"change-mark\">【变】</span>en0"),
            std::string::npos);  // the interface stayed
  // The oldest has nothing below it, so it is labelled as the first and carries no change class.
  EXPECT_NE(oldestRow.find("（最早一份）"), std::string::npos);
  EXPECT_EQ(oldestRow.find("class=\"changed\""), std::string::npos);

  // An id past the roster's gives 404.
  EXPECT_EQ(get("/schools/" + std::to_string(schools[0].id + 1000))->status, 404);
  // An empty id, a non-numeric one and a long number that matches no school all give 404.
  for (const char* path : {"/schools/", "/schools/x1", "/schools/1234567890123456789"}) {
    EXPECT_EQ(get(path)->status, 404) << path;
  }
  // Without an id, the path is the schools list.
  EXPECT_EQ(get("/schools")->status, 200);
}

TEST_F(CampaignPages, HistoryShowsTheNewestReportsAndSaysWhenItCutsTheRest) {
  const auto schools = roster({{.name = "育才中学", .district = "城东区", .code = ""}});
  std::vector<Seed> seeds;
  // Using <= makes kSchoolHistoryLimit + 1 reports, one more than the page shows.
  for (std::size_t i = 0; i <= kSchoolHistoryLimit; ++i) {
    char at[40];
    // One report per minute from midnight: i = 75 gives 01:15:00.
    std::snprintf(at, sizeof at, "2024-03-01T%02zu:%02zu:00.000000Z", i / 60, i % 60);
    seeds.push_back({.school = "育才中学", .receivedAt = at});
  }
  addReports(seeds);
  start();
  const std::string page = get("/schools/" + std::to_string(schools[0].id))->body;
  // The count is capped at the limit, and a note says older reports are left out. Ids run from 1
  // to limit + 1, so the newest is shown and id 1 is not.
  EXPECT_NE(page.find("id=\"history-count\">" + std::to_string(kSchoolHistoryLimit) + "<"),
            std::string::npos);
  EXPECT_NE(page.find("更早的未列出"), std::string::npos);
  EXPECT_NE(page.find("/reports/" + std::to_string(kSchoolHistoryLimit + 1) + "\""),
            std::string::npos);
  EXPECT_EQ(page.find("/reports/1\""), std::string::npos);
  // The oldest shown still has one before it to compare with.
  EXPECT_EQ(page.find("（最早一份）"), std::string::npos);
}

TEST_F(CampaignPages, HostileSchoolNamesAreTextOnEveryCampaignPage) {
  // The script text is the name, part of the district and the code. The second school shares the
  // district, so the district also shows up in the missing list.
  const auto schools = roster({{.name = kScript, .district = kScript + "区", .code = kScript},
                               {.name = "第三中学", .district = kScript + "区", .code = ""}});
  addReports({{.school = kScript, .receivedAt = "2024-03-05T02:00:00.000000Z"}});
  start();
  // The paths cover the window with the report, the later window where every school is missing,
  // the history, the report, the schools list, and a district filter in percent-encoded form.
  for (const std::string& path : std::vector<std::string>{
           "/coverage?since=2024-03-01", "/coverage?since=2024-03-06",
           "/schools/" + std::to_string(schools[0].id), "/reports/1", "/schools",
           "/coverage?since=2024-03-01&district=%3Cscript%3Ealert(1)%3C%2Fscript%3E%E5%8C%BA"}) {
    auto res = get(path);
    EXPECT_EQ(res->status, 200) << path;
    // The raw text appears on no page, and the escaped form appears at least once on each.
    EXPECT_EQ(res->body.find(kScript), std::string::npos) << path;
    EXPECT_NE(res->body.find(kScriptEscaped), std::string::npos) << path;
  }
}

TEST_F(CampaignPages, OverviewOpensWithTheWeeksCoverageOnlyWithARoster) {
  // 育才中学 reported now and 第三中学 years ago, so only the first falls inside a 7-day window.
  addReports({{.school = "育才中学", .receivedAt = utcTimestampNow()},
              {.school = "第三中学", .receivedAt = "2020-01-01T00:00:00.000000Z"}});
  start();
  // With no roster, the overview has no coverage link and the coverage page points to /roster.
  EXPECT_EQ(get("/")->body.find("id=\"coverage\""), std::string::npos);
  const std::string none = get("/coverage")->body;
  EXPECT_NE(none.find("id=\"no-roster\""), std::string::npos);
  EXPECT_NE(none.find("href=\"/roster\""), std::string::npos);

  // The roster is set after start, and the pages that follow use it without a restart.
  roster({{.name = "育才中学", .district = "城东区", .code = ""},
          {.name = "第三中学", .district = "城东区", .code = ""}});
  EXPECT_NE(get("/")->body.find("<a href=\"/coverage\" id=\"coverage\">已上报 1 / 共 2 "
                                "所学校（近 7 天）</a>"),
            std::string::npos);
  // The default window is the same on the coverage page.
  const std::string page = get("/coverage")->body;
  // The same 1 of 2 as on the overview.
  EXPECT_NE(page.find("id=\"reported-count\">1<"), std::string::npos);
  EXPECT_NE(tableOf(page, "missing").find("第三中学"), std::string::npos);
}

}  // namespace
}  // namespace netcheck
