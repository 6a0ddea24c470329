// Escaping, exports and the filter's SQL: the places where a report's text meets markup, a
// spreadsheet or a query.
#include <gtest/gtest.h>

#include "collector/dashboard/export.h"
#include "collector/dashboard/html.h"
#include "collector/dashboard/pages.h"
#include "collector/ingest/submission.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

TEST(EscapeHtml, LeavesNoMarkupAndOnlyValidUtf8) {
  // Each pair is an input and the exact output escapeHtml must give: the five markup characters
  // become entities, valid multibyte UTF-8 passes through unchanged, and each invalid byte becomes
  // one U+FFFD replacement character. That includes a NUL and each byte of a truncated sequence,
  // so the two-byte cut-short case gives two replacements. An existing entity is escaped again
  // rather than kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"第一中学", "第一中学"},
      {std::string("x\xFFy"), "x\xEF\xBF\xBDy"},
      {std::string("\xE7\xAC"), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a character cut short
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escapeHtml(in), out) << in;
  }
}

// One value that would open a tag and close both quote styles is put into every text a report, the
// reports list, the schools list and the login page take, including the title, filter, carriers
// and time zone name.
TEST(EscapeHtml, PagesEscapeEveryReportText) {
  StoredReport report;
  report.id = 7;
  const std::string hostile = "<img src=x onerror=alert(1)>\"'";
  report.row.clientData = {.School = hostile,
                           .LocalIP = hostile,
                           .PublicIP = hostile,
                           .ConfiguredDNS = hostile,
                           .InterfacesInfo = hostile + "|" + hostile + "|" + hostile,
                           .Routes = hostile,
                           .OutboundIF = hostile,
                           .C4Result = hostile + " (" + hostile + ")"};
  report.row.receivedAt = hostile;
  report.row.sourceIp = hostile;
  report.row.userAgent = hostile;
  report.row.analysis.dnsCarriers = hostile;
  report.row.analysis.exitCarrier = hostile;
  ReportsView view;
  view.page.rows = {report};
  view.page.total = 1;
  view.carriers = {hostile};
  // All five filter texts get the value too, since the reports page writes them back into its form
  // fields.
  view.filter = {hostile, hostile, hostile, hostile, hostile};
  view.problem = hostile;
  SchoolsView schools;
  schools.schools = {{report, 1, hostile}};
  schools.total = 1;
  // The zone's name is shown on every page, so it goes through the same escaping as report texts.
  const TimeZone zone = TimeZone::fixed(hostile, 0);
  for (const std::string& page :
       {renderReportPage(report, hostile, zone), renderReportsPage(view, hostile, zone),
        renderSchoolsPage(schools, hostile, zone), renderLoginPage(hostile, hostile, zone)}) {
    // The raw tag must appear nowhere in any of the four pages.
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find(">\"'"), std::string::npos);  // no attribute closed by a value
    // The fully escaped form must appear, so the value is rendered as text rather than dropped.
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;"), std::string::npos);
  }
}

// 120 schools at 50 a page make 3 pages; page 2 links both neighbours, and the last page links no
// page 4.
TEST(SchoolsPage, PagesLikeTheReports) {
  SchoolsView view;
  view.total = 120;
  view.pageNumber = 2;
  view.pageSize = 50;
  const TimeZone zone = TimeZone::fixed("UTC", 0);
  const std::string page = renderSchoolsPage(view, "t", zone);
  EXPECT_NE(page.find("共 120 所学校"), std::string::npos);
  EXPECT_NE(page.find("第 2 / 3 页"), std::string::npos);
  EXPECT_NE(page.find("href=\"/schools?page=1\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/schools?page=3\""), std::string::npos);
  view.pageNumber = 3;
  EXPECT_EQ(renderSchoolsPage(view, "t", zone).find("/schools?page=4"), std::string::npos);
}

TEST(OverviewPage, ShowsTheDownloadPageToSendToSchools) {
  const TimeZone zone = TimeZone::fixed("UTC", 0);
  // With no invitation and no fifth argument, neither the invitation block nor the low-disk
  // warning is rendered; only a true fifth argument adds the warning.
  EXPECT_EQ(renderOverviewPage({}, "t", zone).find("id=\"invitation\""), std::string::npos);
  EXPECT_EQ(renderOverviewPage({}, "t", zone).find("id=\"low-disk\""), std::string::npos);
  EXPECT_NE(renderOverviewPage({}, "t", zone, {}, true).find("id=\"low-disk\""), std::string::npos);
  // A download page address and one labelled command for each platform.
  const SchoolInvitation invitation{
      "https://n.example/get",
      {{"苹果电脑（macOS）", "curl -fsSLo ~/netcheck-agent https://n.example/get/macos && x"}}};
  const std::string page = renderOverviewPage({}, "t", zone, invitation);
  EXPECT_NE(page.find("<a href=\"https://n.example/get\" id=\"download-page\">"),
            std::string::npos);
  // Each label is followed by a full-width colon and a newline, and the command's && is escaped
  // inside the pre block like any other text.
  EXPECT_NE(page.find("苹果电脑（macOS）：\ncurl -fsSLo ~/netcheck-agent "
                      "https://n.example/get/macos &amp;&amp; x\n</pre>"),
            std::string::npos)
      << page;
}

// Every text field is quoted with inner quotes doubled, and a text starting with = or - gets a
// leading apostrophe so a spreadsheet reads it as text. A CRLF inside a field stays within its
// quotes, and an invalid byte becomes U+FFFD.
TEST(Export, CsvQuotesEveryTextAndDefusesFormulas) {
  StoredReport report;
  report.id = 3;
  report.row.clientData.School = "=HYPERLINK(\"http://x\")";
  report.row.clientData.Routes = "line 1\r\nline \"2\"";
  report.row.clientData.LocalIP = "-1";
  report.row.userAgent = std::string("bad\xFF");
  report.row.analysis.probeFailed = true;
  std::string csv;
  appendCsvRow(csv, report);
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",\"line 1\r\nline \"\"2\"\"\","), std::string::npos);
  EXPECT_NE(csv.find(",\"'-1\","), std::string::npos);
  EXPECT_NE(csv.find(",\"bad\xEF\xBF\xBD\","), std::string::npos);
  // The id is written as a bare number, not quoted.
  EXPECT_TRUE(csv.starts_with("3,"));
  // The row ends in seven flags written as 1 or 0, with probeFailed, the only true one here,
  // first, and then CRLF.
  EXPECT_TRUE(csv.ends_with(",1,0,0,0,0,0,0\r\n"));
  EXPECT_TRUE(csvHeader().starts_with("id,received_at,source_ip,user_agent,school,"));
}

TEST(Export, JsonEscapesMarkupAndKeepsChinese) {
  StoredReport report;
  report.id = 9;
  report.row.clientData.School = "<第一\"中学>";
  report.row.analysis.noDns = true;
  std::string json;
  appendJsonReport(json, report);
  // id comes first, and an unset receivedAt is written as an empty string.
  EXPECT_TRUE(json.starts_with("{\"id\":9,\"received_at\":\"\","));
  EXPECT_NE(json.find("\"school\":\"\\u003c第一\\\"中学\\u003e\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"no_dns\":true"), std::string::npos);
  // Flags are JSON literals, and dns_carrier_mismatch is the last member.
  EXPECT_TRUE(json.ends_with("\"dns_carrier_mismatch\":false}"));
}

// The body is not stored: the export must give the agent's bytes back from the parsed fields.
TEST(Export, JsonGivesBackTheAgentsOwnBodyByteForByte) {
  // A typical record and one with every class of character the agent's writer escapes.
  const ClientData records[] = {
      {.School = "第一中学",
       .LocalIP = "192.168.1.23",
       .PublicIP = "203.0.113.7",
       .ConfiguredDNS = "192.168.1.1, 223.5.5.5",
       .InterfacesInfo = "en0|192.168.1.23|192.168.1.1;utun0||",
       .Routes = "Routing tables\n\nInternet:\nDestination  Gateway  Flags\tNetif\n",
       .OutboundIF = "en0 (192.168.1.23)",
       .C4Result = "218.0.0.189 (电信), 221.130.33.60 (移动)"},
      // Everything the agent's writer escapes: quotes, backslashes, markup, controls, U+2028/9.
      {.School = "<a href=\"x\">&\\</a>",
       .LocalIP = "",
       .PublicIP = "",
       .ConfiguredDNS = "\b\f\r\x01\x1f\x7f",
       .InterfacesInfo = "\u2028\u2029/",
       .Routes = "无法获取路由表",
       .OutboundIF = "😀",
       .C4Result = "解析失败: lookup x: no such host"},
  };
  for (const auto& record : records) {
    // The body is built by encodeClientData and parsed by parseSubmission, so the check covers
    // encoding, parsing and export together.
    const std::string body = encodeClientData(record);
    const auto parsed = parseSubmission(body);
    ASSERT_TRUE(std::holds_alternative<ClientData>(parsed)) << body;
    StoredReport report;
    report.id = 1;
    report.row.clientData = std::get<ClientData>(parsed);
    std::string json;
    appendJsonReport(json, report);
    // The members between user_agent and dns_carriers are the body without its braces.
    const std::string before = "\"user_agent\":\"\",";
    const auto start = json.find(before);
    const auto end = json.find(",\"dns_carriers\":");
    ASSERT_NE(start, std::string::npos) << json;
    ASSERT_NE(end, std::string::npos) << json;
    // The slice runs from after the empty user_agent member to before dns_carriers. Wrapped in
    // braces, it must equal the encoded body exactly, so the export has to keep the same member
    // order and the same escaping.
    EXPECT_EQ("{" + json.substr(start + before.size(), end - start - before.size()) + "}", body);
  }
}

}  // namespace
}  // namespace netcheck
