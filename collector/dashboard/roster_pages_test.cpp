// The roster pages over HTTP on 127.0.0.1: uploads through the form in each encoding, refusals
// that import nothing, CSRF, the export, and assigning the names that match no roster school.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "collector/dashboard/dashboard.h"
#include "collector/dashboard/roster_pages.h"
#include "collector/roster/campaign.h"
#include "collector/roster/roster_csv.h"
#include "common/text/csv.h"
#include "testing/collector/dashboard_session.h"
#include "testing/collector/processes.h"

namespace netcheck {
namespace {

// The multipart boundary every upload in these tests uses; it must not occur in any part's body.
constexpr const char* kBoundary = "----NetcheckFormBoundary7MA4YWxk";
// Two schools in two districts, the second without a code, with CRLF line endings as a spreadsheet
// writes them.
const std::string kRosterText =
    "学校,区县,代码\r\n第一实验小学,城东区,3301001\r\n育才中学,城西区,\r\n";
// kRosterText as GB18030.
const std::string kRosterGb18030 =
    "\xd1\xa7\xd0\xa3,\xc7\xf8\xcf\xd8,\xb4\xfa\xc2\xeb\r\n"
    "\xb5\xda\xd2\xbb\xca\xb5\xd1\xe9\xd0\xa1\xd1\xa7,\xb3\xc7\xb6\xab\xc7\xf8,3301001\r\n"
    "\xd3\xfd\xb2\xc5\xd6\xd0\xd1\xa7,\xb3\xc7\xce\xf7\xc7\xf8,\r\n";

// Each test gets a fresh SQLite store in a temporary directory and a dashboard session started
// against it, keeping that session's CSRF token.
class RosterPages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = openSqliteStore(dir_.path() + "/reports.db", error);
    ASSERT_TRUE(store_) << error;
    // SetUp stops here if start failed in its own assertions, so no test runs without a dashboard.
    ASSERT_NO_FATAL_FAILURE(dashboard_.start(*store_, dir_.path()));
    csrf_ = dashboard_.csrf();
  }

  httplib::Result get(const std::string& path) { return dashboard_.get(path); }

  // Uploads `file` as the browser's form does.
  httplib::Result upload(const std::string& file, const std::string& csrf) {
    // The body follows a browser's multipart form: the csrf part, then the file part with a
    // filename and text/csv type, closed by the boundary followed by "--".
    const std::string b = kBoundary;
    const std::string body = "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrf +
                             "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"名单.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
                             file + "\r\n--" + b + "--\r\n";
    return dashboard_.post("/roster", body, "multipart/form-data; boundary=" + b);
  }

  // Params is a multimap, so a field may repeat, as the bracket switch test needs.
  httplib::Result post(const std::string& path, httplib::Params fields) {
    return dashboard_.post(path, fields);
  }

  // Reads the store directly, not over HTTP, to check what an upload actually stored.
  std::vector<RosterSchool> roster() {
    std::vector<RosterSchool> out;
    std::string error;
    EXPECT_TRUE(store_->listRoster(out, error)) << error;
    return out;
  }

  std::vector<SchoolAlias> aliases() {
    std::vector<SchoolAlias> out;
    std::string error;
    EXPECT_TRUE(store_->listAliases(out, error)) << error;
    return out;
  }

  // Inserts one report for each school name straight into the store, all with the same public IP
  // and receive time.
  void addReports(const std::vector<std::string>& schools) {
    std::vector<ReportRow> rows;
    for (const auto& school : schools) {
      ReportRow row;
      row.clientData.School = school;
      row.clientData.PublicIP = "203.0.113.7";
      row.receivedAt = "2026-03-02T01:30:00.000000Z";
      rows.push_back(row);
    }
    std::vector<std::int64_t> ids;
    std::string error;
    ASSERT_TRUE(store_->insert(rows, ids, error)) << error;
  }

  // Flattens each school to name/district/code, so comparisons check all three and ignore the ids.
  static std::vector<std::string> names(const std::vector<RosterSchool>& schools) {
    std::vector<std::string> out;
    for (const auto& school : schools) {
      out.push_back(school.name + "/" + school.district + "/" + school.code);
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  DashboardSession dashboard_;  // after the store: it stops before the store closes
  std::string csrf_;
};

TEST_F(RosterPages, UploadsEachEncodingASpreadsheetSavesThroughTheForm) {
  const std::vector<std::string> expected = {"第一实验小学/城东区/3301001", "育才中学/城西区/"};
  // The same two schools sent as plain UTF-8, as UTF-8 after a byte-order mark, and as GB18030
  // must store the same rows. Each upload replaces the last.
  for (const auto& [label, file] : {std::pair<std::string, std::string>{"UTF-8", kRosterText},
                                    {"UTF-8 with BOM", std::string(kUtf8Bom) + kRosterText},
                                    {"GB18030", kRosterGb18030}}) {
    SCOPED_TRACE(label);
    auto res = upload(file, csrf_);
    // Success is a 303 to the roster page with the imported count in its query, and the page then
    // shows that count and the totals.
    ASSERT_EQ(res->status, 303) << res->body;
    EXPECT_EQ(res->get_header_value("Location"), "/roster?imported=2");
    EXPECT_EQ(names(roster()), expected);
    const std::string page = get("/roster?imported=2")->body;
    EXPECT_NE(page.find("已导入 2 所学校"), std::string::npos);
    EXPECT_NE(page.find("id=\"roster-schools\">2<"), std::string::npos);
    EXPECT_NE(page.find("id=\"roster-districts\">2<"), std::string::npos);
  }
}

TEST_F(RosterPages, ARefusedFileNamesItsLinesAndImportsNothing) {
  ASSERT_EQ(upload(kRosterText, csrf_)->status, 303);
  const auto before = roster();
  auto res = upload("学校,区县\r\n新学校,城南区\r\n,城南区\r\n新学校,城南区\r\n", csrf_);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("未导入任何学校"), std::string::npos);
  EXPECT_NE(res->body.find("第 3 行"), std::string::npos) << res->body;  // the empty name
  EXPECT_NE(res->body.find("第 4 行"), std::string::npos);               // the same name again
  // A refused file leaves the earlier roster exactly as it was.
  EXPECT_EQ(names(roster()), names(before));

  // A form without a file, and a body that is no multipart form, are refused too.
  const std::string b = kBoundary;
  // A multipart form holding only the csrf part has no file part, so it gets 400.
  auto noFile =
      dashboard_.post("/roster",
                      "--" + b + "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
                          csrf_ + "\r\n--" + b + "--\r\n",
                      "multipart/form-data; boundary=" + b);
  EXPECT_EQ(noFile->status, 400);
  // A urlencoded body yields no multipart csrf part, so the token check fails first and answers
  // 403.
  EXPECT_EQ(
      dashboard_.post("/roster", "csrf=" + csrf_, "application/x-www-form-urlencoded")->status,
      403);
  EXPECT_EQ(names(roster()), names(before));
}

TEST_F(RosterPages, AFileOverTheLimitIsRefusedWithAPageAndOthersKeepTheDefaultBound) {
  // 70 KiB over the file limit is more than the body bound of the file limit plus 64 KiB of form
  // room. The server refuses before reading the body and answers 413 with a page.
  auto res = upload(std::string(kMaxRosterFileBytes + 70 * 1024, 'a'), csrf_);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_NE(res->body.find("文件超过 10 MB"), std::string::npos) << res->body.substr(0, 300);
  // Within the body's bound but over the file's: parseRosterCsv's own refusal.
  auto over = upload(std::string(kMaxRosterFileBytes + 1, 'a'), csrf_);
  EXPECT_EQ(over->status, 400);
  EXPECT_NE(over->body.find("文件超过"), std::string::npos);
  // Without a session only the server's default body is read.
  auto anonymous = dashboard_.anonymous().Post("/roster", std::string(300 * 1024, 'a'), "text/csv");
  EXPECT_EQ(anonymous->status, 413);
  // None of the three oversized bodies stored anything.
  EXPECT_TRUE(roster().empty());
}

TEST_F(RosterPages, EveryPostWithTheWrongTokenIsRefusedAndChangesNothing) {
  addReports({"一小"});
  ASSERT_EQ(upload(kRosterText, csrf_)->status, 303);
  const auto before = roster();
  const std::string schoolId = std::to_string(before[0].id);
  // Three wrong tokens: empty, 64 zeros, and the real token without its first character. Each must
  // be refused by all three POST routes.
  for (const std::string& token : {std::string(), std::string(64, '0'), csrf_.substr(1)}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(upload("学校,区县\r\n别的学校,城北区\r\n", token)->status, 403);
    EXPECT_EQ(post("/roster/rules", {{"csrf", token}, {"ignore_bracket", "1"}})->status, 403);
    EXPECT_EQ(post("/unmatched", {{"csrf", token}, {"name", "一小"}, {"school", schoolId}})->status,
              403);
  }
  // After the refusals there is no roster change, no alias and no stored setting.
  EXPECT_EQ(names(roster()), names(before));
  EXPECT_TRUE(aliases().empty());
  std::optional<std::string> setting;
  std::string error;
  ASSERT_TRUE(store_->getSetting(std::string(kIgnoreBracketSetting), setting, error));
  EXPECT_FALSE(setting);

  // The right token goes through.
  EXPECT_EQ(post("/roster/rules", {{"csrf", csrf_}, {"ignore_bracket", "1"}})->status, 303);
  ASSERT_TRUE(store_->getSetting(std::string(kIgnoreBracketSetting), setting, error));
  EXPECT_EQ(setting, "1");
}

TEST_F(RosterPages, TheExportReadsBackAsTheSameRosterWithFormulasAsText) {
  // A name that is a spreadsheet formula and a code that starts with +.
  const std::string file =
      "学校,区县,代码\r\n\"=HYPERLINK(\"\"http://x\"\")\",城东区,+1\r\n育才中学,城西区,\r\n";
  ASSERT_EQ(upload(file, csrf_)->status, 303);
  const auto imported = roster();
  auto res = get("/roster/export.csv");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  // The export starts with a UTF-8 byte-order mark so that spreadsheets detect the encoding.
  EXPECT_TRUE(res->body.starts_with(kUtf8Bom));
  EXPECT_NE(res->body.find("'=HYPERLINK"), std::string::npos)
      << res->body;  // text to a spreadsheet
  EXPECT_NE(res->body.find("'+1"), std::string::npos);
  // Uploading the export again must give back the same roster, with the leading apostrophes
  // dropped and the byte-order mark accepted.
  ASSERT_EQ(upload(res->body, csrf_)->status, 303);
  const auto again = roster();
  EXPECT_EQ(names(again), names(imported));
  EXPECT_EQ(again[0].name, "=HYPERLINK(\"http://x\")");
  // A school whose name and district are unchanged keeps its id across a replacement.
  EXPECT_EQ(again[0].id, imported[0].id);  // the same school keeps its number
}

TEST_F(RosterPages, AnAssignedNameCountsItsEarlierReportsForTheSchool) {
  // Two reports say 一小, one has a bracketed branch suffix and one a trailing space. The
  // trailing-space name matches once whitespace is removed, and the bracketed one stays unmatched
  // while the switch is off, so two names are unmatched.
  addReports({"一小", "一小", "第一实验小学（本部）", "第一实验小学 "});
  ASSERT_EQ(upload(kRosterText, csrf_)->status, 303);
  const std::int64_t school = roster()[0].id;
  auto page = get("/unmatched");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"unmatched-count\">2<"), std::string::npos) << page->body;
  // The row shows the report count and the latest receive time in the dashboard's zone: 01:30 UTC
  // is shown as 09:30.
  EXPECT_NE(page->body.find("<td class=\"school\">一小</td><td>2</td><td>2026-03-02 09:30:00</td>"),
            std::string::npos);
  // A suggestion button for the roster school.
  EXPECT_NE(page->body.find("name=\"school\" value=\"" + std::to_string(school) +
                            "\">第一实验小学（城东区）"),
            std::string::npos);

  // A school that is not listed, an empty or overlong name: refused, nothing stored.
  EXPECT_EQ(post("/unmatched", {{"csrf", csrf_}, {"name", "一小"}, {"school", "999"}})->status,
            400);
  EXPECT_EQ(post("/unmatched", {{"csrf", csrf_}, {"name", "一小"}, {"school", "x"}})->status, 400);
  EXPECT_EQ(post("/unmatched", {{"csrf", csrf_}, {"name", " "}, {"school", "1"}})->status, 400);
  EXPECT_EQ(post("/unmatched", {{"csrf", csrf_}, {"name", std::string(1025, 'a')}, {"school", "1"}})
                ->status,
            400);
  EXPECT_TRUE(aliases().empty());

  auto assigned =
      post("/unmatched", {{"csrf", csrf_}, {"name", "一小"}, {"school", std::to_string(school)}});
  EXPECT_EQ(assigned->status, 303);
  EXPECT_EQ(assigned->get_header_value("Location"), "/unmatched");

  CampaignData data;
  std::string error;
  ASSERT_TRUE(loadCampaign(*store_, data, error)) << error;
  // The stored alias makes the matcher map 一小 to the school.
  EXPECT_EQ(data.matcher().match("一小"), school);
  const Coverage coverage = computeCoverage(data.roster, data.reported(), data.matcher(), {});
  ASSERT_EQ(coverage.reported.size(), 1U);
  EXPECT_EQ(coverage.reported[0]->school.id, school);
  EXPECT_EQ(coverage.reported[0]->reports, 3);  // both earlier 一小 reports and the folded name
  // The assigned name leaves the page, and only the bracketed name is still unmatched.
  EXPECT_EQ(get("/unmatched")->body.find(">一小<"), std::string::npos);
  EXPECT_NE(get("/unmatched")->body.find("id=\"unmatched-count\">1<"), std::string::npos);
}

TEST_F(RosterPages, TheBracketSwitchDecidesWhetherABranchNameMatches) {
  addReports({"第一实验小学（本部）"});
  ASSERT_EQ(upload(kRosterText, csrf_)->status, 303);
  // Reads the unmatched count from the page, or -1 if the page does not show it.
  const auto unmatched = [this] {
    std::smatch match;
    const std::string body = get("/unmatched")->body;
    std::regex_search(body, match, std::regex("id=\"unmatched-count\">(\\d+)<"));
    return match.size() > 1 ? std::stoi(match[1]) : -1;
  };
  EXPECT_EQ(unmatched(), 1);
  // The form sends the hidden "0" and, when ticked, the checkbox's "1" after it.
  ASSERT_EQ(
      post("/roster/rules", {{"csrf", csrf_}, {"ignore_bracket", "0"}, {"ignore_bracket", "1"}})
          ->status,
      303);
  EXPECT_EQ(unmatched(), 0);
  EXPECT_NE(get("/roster")->body.find("value=\"1\" checked"), std::string::npos);
  // Sending only the hidden "0" turns the switch off again.
  ASSERT_EQ(post("/roster/rules", {{"csrf", csrf_}, {"ignore_bracket", "0"}})->status, 303);
  EXPECT_EQ(unmatched(), 1);
}

TEST_F(RosterPages, TheUnmatchedPageShowsTheLatestNamesAndCountsThemAll) {
  // One report more than the page shows, each under its own name.
  std::vector<ReportRow> rows(kMaxUnmatchedShown + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].clientData.School = "学校" + std::to_string(i);
    // One a minute, the last name the latest.
    rows[i].receivedAt = "2026-03-02T" + std::string(i / 60 < 10 ? "0" : "") +
                         std::to_string(i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
                         std::to_string(i % 60) + ":00.000000Z";
  }
  std::vector<std::int64_t> ids;
  std::string error;
  ASSERT_TRUE(store_->insert(rows, ids, error)) << error;
  const std::string body = get("/unmatched")->body;
  EXPECT_NE(body.find("id=\"unmatched-count\">501<"), std::string::npos);
  EXPECT_NE(body.find("最近上报的 500 个"), std::string::npos);
  EXPECT_NE(body.find(">学校500<"), std::string::npos);
  // The 501st name, the oldest, is counted in the total but not listed.
  EXPECT_EQ(body.find(">学校0<"), std::string::npos);  // the oldest is left out
}

TEST_F(RosterPages, AHostileReportedNameIsTextOnTheUnmatchedPage) {
  const std::string hostile = "<script>alert(1)</script>\"'";
  addReports({hostile});
  auto page = get("/unmatched");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;"), std::string::npos);
  // The navigation links to the roster, unmatched and coverage pages are checked on both pages.
  for (const char* path : {"/roster", "/unmatched"}) {
    const std::string body = get(path)->body;
    for (const char* nav : {"href=\"/roster\"", "href=\"/unmatched\"", "href=\"/coverage\""}) {
      EXPECT_NE(body.find(nav), std::string::npos) << path << " " << nav;
    }
  }
}

}  // namespace
}  // namespace netcheck
