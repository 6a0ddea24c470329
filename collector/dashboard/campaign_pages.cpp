// The campaign's pages, rendered on the server. Every name, district, code and report value goes
// through escapeHtml; the markup around them is fixed text.
#include "collector/dashboard/campaign_pages.h"

#include <algorithm>

#include "collector/dashboard/html.h"
#include "collector/dashboard/local_time.h"
#include "collector/dashboard/pages.h"
#include "collector/timezone/day_arithmetic.h"
#include "collector/timezone/utc_time.h"
#include "common/text/csv.h"

namespace netcheck {
namespace {

// A roster school's district, its name linked to its history, and its code, as table cells.
std::string schoolCells(const RosterSchool& school) {
  // The district and code cells go through cell(), and the name through schoolLink(), which puts
  // it inside a link to the school's history page.
  return cell(school.district) + "<td class=\"school\">" + schoolLink(school.id, school.name) +
         "</td>" + cell(school.code);
}

// An empty badge string means no flag is set on the latest report. The cell then shows the fixed
// word for none instead of staying blank.
std::string flagsOrNone(const std::array<bool, kReportFlags.size()>& flags) {
  const std::string badges = flagBadges(flags);
  return badges.empty() ? "无" : badges;
}

// Rebuilds the page's filters as the CSV link's query, so the download covers the same window,
// district and flag. `since` is always present, the others only when set. Values are URL-encoded
// here and the whole string is HTML-escaped again in the href. Example: since 2024-03-01 with no
// filters gives "since=2024-03-01".
std::string coverageQuery(const CoverageView& view) {
  std::string out = "since=" + urlEncode(view.since);
  if (!view.district.empty()) {
    out += "&district=" + urlEncode(view.district);
  }
  if (!view.flag.empty()) {
    out += "&flag=" + urlEncode(view.flag);
  }
  return out;
}

// The unreported column is derived as schools minus reported, so 12 schools with 9 reported shows
// 3. With `total` every cell is a header cell and the row gets class "total", for the footer.
std::string districtRow(const DistrictCoverage& d, const std::string& name, bool total) {
  const char* cellTag = total ? "th" : "td";
  auto countCell = [cellTag](const std::string& text) {
    return std::string("<") + cellTag + ">" + escapeHtml(text) + "</" + cellTag + ">";
  };
  return std::string(total ? "<tr class=\"total\">" : "<tr>") + countCell(name) +
         countCell(std::to_string(d.schools)) + countCell(std::to_string(d.reported)) +
         countCell(std::to_string(d.schools - d.reported)) + "</tr>";
}

// "共 N 所" with a note when the list was cut at kCoverageListed.
std::string listCount(std::size_t count) {
  std::string out = "（" + std::to_string(count) + " 所";
  // The note appears only above kCoverageListed, because the table loops stop at that many rows.
  // At exactly 2000, every school is listed and there is no note.
  if (count > kCoverageListed) {
    out += "，下面只列出前 " + std::to_string(kCoverageListed) + " 所，可按区县筛选";
  }
  return out + "）";
}

}  // namespace

std::string defaultCoverageSince(const TimeZone& zone, std::int64_t nowUtc) {
  // Adding the zone's offset at this instant to the UTC seconds gives local seconds. floorDiv then
  // yields the local day number, rounding downward for negative values too. With kCoverageDays 7
  // the window starts six days before today, so today is its seventh day.
  const std::int64_t today = floorDiv(nowUtc + zone.offsetAt(nowUtc), kSecondsPerDay);
  return dayText(today - (kCoverageDays - 1));
}

std::string renderCoveragePage(const CoverageView& view, const std::string& csrf,
                               const TimeZone& zone) {
  // Without a roster no school can be counted as missing, so the page only points to the roster
  // upload.
  if (view.noRoster) {
    return renderPage("上报情况", NavItem::kCoverage, csrf,
                      "<p id=\"no-roster\">还没有学校名单。请先在 <a href=\"/roster\">学校名单</a> "
                      "页面上传名单，才能统计哪些学校还没有上报。</p>",
                      zone);
  }
  const Coverage& c = view.coverage;
  std::string body =
      "<form method=\"get\" action=\"/coverage\" class=\"filter\" id=\"filter\">"
      "<label>起始日期 <input type=\"date\" name=\"since\" value=\"" +
      escapeHtml(view.since) +
      "\"></label><label>区县 <select name=\"district\" class=\"auto-submit\">" +
      selectOption("", "全部", view.district);
  // The district choices come from the roster, with the empty value standing for all districts.
  for (const auto& district : view.districts) {
    body += selectOption(district, district, view.district);
  }
  body += "</select></label><label>标记 <select name=\"flag\" class=\"auto-submit\">" +
          selectOption("", "全部", view.flag);
  // Option values are the flags' column names; the heading lookup further down compares against
  // those same names.
  for (const auto& flag : flagTexts()) {
    body += selectOption(std::string(flag.column), std::string(flag.label), view.flag);
  }
  const std::string query = coverageQuery(view);
  body +=
      "</select></label><button type=\"submit\">筛选</button><a href=\"/coverage\">清除</a></form>"
      "<p class=\"summary\">自 " +
      escapeHtml(view.since) + " 起：已上报 <span id=\"reported-count\">" +
      std::to_string(c.total.reported) + "</span> / 共 <span id=\"roster-count\">" +
      std::to_string(c.total.schools) + "</span> 所学校。<a href=\"/coverage/missing.csv?" +
      escapeHtml(query) + "\" id=\"missing-csv\" download>下载未上报学校名单（CSV）</a></p>";

  body +=
      "<h2>各区县</h2><table class=\"coverage\" id=\"districts\"><thead><tr><th>区县</th>"
      "<th>名单学校</th><th>已上报</th><th>未上报</th></tr></thead><tbody>";
  // One row for each district with roster schools. The combined total goes into the footer as a
  // header-cell row.
  for (const auto& district : c.districts) {
    body += districtRow(district, district.district, false);
  }
  body += "</tbody><tfoot>" + districtRow(c.total, "合计", true) + "</tfoot></table>";

  body += "<h2>未上报的学校" + listCount(c.missing.size()) +
          "</h2><table class=\"missing\" id=\"missing\"><thead><tr><th>区县</th><th>学校</th>"
          "<th>代码</th><th>起始日期之前的最近一次上报</th></tr></thead><tbody>";
  // Only the first kCoverageListed missing schools become rows; the CSV writes them all. A
  // latestId of 0 means no report before the window, shown as text instead of a report link.
  for (std::size_t i = 0; i < c.missing.size() && i < kCoverageListed; ++i) {
    const SchoolCoverage& s = *c.missing[i];
    body += "<tr>" + schoolCells(s.school) + "<td>" +
            (s.latestId == 0 ? std::string("从未上报")
                             : reportLink(s.latestId, localTimeText(zone, s.latestAt))) +
            "</td></tr>";
  }
  // The message row spans all four columns of this table.
  if (c.missing.empty()) {
    body += "<tr><td colspan=\"4\">名单上的学校都已上报。</td></tr>";
  }
  body += "</tbody></table>";

  // Stays empty when no flag is chosen or the column matches no flag, so the heading then names
  // none. The fixed label still goes through escapeHtml with the rest of the heading text.
  std::string flagName;
  for (const auto& flag : flagTexts()) {
    if (flag.column == view.flag) {
      flagName = "，最近报告带“" + std::string(flag.label) + "”标记";
    }
  }
  body += "<h2>已上报的学校" + listCount(c.reported.size()) + escapeHtml(flagName) +
          "</h2><table class=\"reported\" id=\"reported\"><thead><tr><th>区县</th><th>学校</th>"
          "<th>代码</th><th>最近上报</th><th>最近报告的标记</th></tr></thead><tbody>";
  // The same kCoverageListed cap applies, and every row links to the school's latest report.
  for (std::size_t i = 0; i < c.reported.size() && i < kCoverageListed; ++i) {
    const SchoolCoverage& s = *c.reported[i];
    body += "<tr>" + schoolCells(s.school) + "<td>" +
            reportLink(s.latestId, localTimeText(zone, s.latestAt)) + "</td><td>" +
            flagsOrNone(s.latestFlags) + "</td></tr>";
  }
  // This message spans all five columns. Because the flag filter narrows this list, it can be
  // empty even when schools did report.
  if (c.reported.empty()) {
    body += "<tr><td colspan=\"5\">没有符合条件的学校。</td></tr>";
  }
  body += "</tbody></table>";
  return renderPage("上报情况", NavItem::kCoverage, csrf, body, zone);
}

std::string missingSchoolsCsv(const Coverage& coverage, const TimeZone& zone) {
  // The byte-order mark makes spreadsheet programs read the text as UTF-8. The reserve assumes
  // about 80 bytes per row.
  std::string out(kUtf8Bom);
  out.reserve(out.size() + 64 + coverage.missing.size() * 80);  // one allocation, not a dozen
  out += "区县,学校,代码,最近一次上报\r\n";
  // Every missing school is written, with no kCoverageListed cap. appendCsvField quotes each field
  // as needed, and a school that never reported gets an empty last field.
  for (const SchoolCoverage* missing : coverage.missing) {
    const SchoolCoverage& s = *missing;
    appendCsvField(out, s.school.district);
    out += ',';
    appendCsvField(out, s.school.name);
    out += ',';
    appendCsvField(out, s.school.code);
    out += ',';
    appendCsvField(out, s.latestId == 0 ? std::string() : localTimeText(zone, s.latestAt));
    out += "\r\n";
  }
  return out;
}

namespace {

// A cell of the history: marked, with a visible sign and a class, when it changed from the report
// before it.
std::string historyCell(const std::string& text, bool changed) {
  // An unchanged value becomes a plain escaped cell. A changed one gets the visible mark and the
  // "changed" class, so it stands out without colour too.
  if (!changed) {
    return cell(text);
  }
  return "<td class=\"changed\"><span class=\"change-mark\">【变】</span>" + escapeHtml(text) +
         "</td>";
}

std::string changeSummary(const ReportChanges& changes) {
  // The oldest report has nothing to compare with, so no part is listed as changed.
  if (changes.first) {
    return "（最早一份）";
  }
  std::string out;
  // Labels appear in this fixed order, joined by "、". If only publicIp and flags changed, the
  // result is "【变】公网地址、标记"; with no change the fixed no-change text is returned.
  for (const auto& [changed, label] :
       {std::pair{changes.publicIp, "公网地址"}, std::pair{changes.outboundInterface, "出口网卡"},
        std::pair{changes.dnsServers, "DNS 服务器"}, std::pair{changes.probeAnswers, "探测答案"},
        std::pair{changes.flags, "标记"}}) {
    if (changed) {
      out += (out.empty() ? "" : "、") + std::string(label);
    }
  }
  return out.empty() ? "无变化" : "【变】" + out;
}

}  // namespace

std::string renderSchoolHistoryPage(const SchoolHistoryView& view, const std::string& csrf,
                                    const TimeZone& zone) {
  const RosterSchool& school = view.school;
  std::string names;
  // The reported names are joined with "、"; with none, the cell is empty.
  for (const auto& name : view.names) {
    names += (names.empty() ? "" : "、") + name;
  }
  std::string body = "<table class=\"fields\" id=\"school\"><tbody>";
  // The values are references into `school` and the local `names`, which both outlive the loop.
  // The labels are fixed text; the values are escaped by cell().
  for (const auto& [label, value] :
       {std::pair<const char*, const std::string&>{"学校", school.name},
        {"区县", school.district},
        {"代码", school.code},
        {"上报时用的名称", names}}) {
    body += "<tr><th>" + std::string(label) + "</th>" + cell(value) + "</tr>";
  }
  body += "</tbody></table>";

  body += "<p class=\"summary\">共列出 <span id=\"history-count\">" +
          std::to_string(view.reports.size()) + "</span> 份报告，最新的在前";
  // `cut` is set by the caller when it fetched more than kSchoolHistoryLimit reports.
  if (view.cut) {
    body += "；只列出最新的 " + std::to_string(kSchoolHistoryLimit) + " 份，更早的未列出";
  }
  body +=
      "。与前一份报告不同的内容标有“【变】”。</p><table class=\"history\" "
      "id=\"history\"><thead><tr>"
      "<th>接收时间</th><th>上报的名称</th><th>公网地址</th><th>出口网卡</th><th>DNS 服务器</th>"
      "<th>探测答案</th><th>DNS 运营商</th><th>标记</th><th>与前一份相比</th></tr></thead><tbody>";
  for (std::size_t i = 0; i < view.reports.size(); ++i) {
    const auto& report = view.reports[i];
    const auto& row = report.row;
    // A report without a matching entry in `changes` gets a value-initialized ReportChanges
    // instead of reading past the vector's end.
    const ReportChanges changes = i < view.changes.size() ? view.changes[i] : ReportChanges{};
    // The exit carrier, when the analysis found one, is appended in brackets after the address.
    std::string publicIp = row.clientData.PublicIP;
    if (!row.analysis.exitCarrier.empty()) {
      publicIp += "（" + row.analysis.exitCarrier + "）";
    }
    std::string carriers;
    for (const auto& word : splitCarriers(row.analysis.dnsCarriers)) {
      carriers += (carriers.empty() ? "" : "、") + word;
    }
    std::string flags;
    // Flag f's label is flagTexts()[f], indexed the same way as the bool array from reportFlags.
    const auto set = reportFlags(row);
    for (std::size_t f = 0; f < set.size(); ++f) {
      if (set[f]) {
        flags += (flags.empty() ? "" : "、") + std::string(flagTexts()[f].label);
      }
    }
    // The row gets "changed-row" when any part differs. The DNS-carrier cell uses the probeAnswers
    // change, so it is marked together with the probe answers.
    body += std::string(changes.any() ? "<tr class=\"changed-row\">" : "<tr>") + "<td>" +
            reportLink(report.id, localTimeText(zone, row.receivedAt)) + "</td>" +
            cell(row.clientData.School) + historyCell(publicIp, changes.publicIp) +
            historyCell(row.clientData.OutboundIF, changes.outboundInterface) +
            historyCell(row.clientData.ConfiguredDNS, changes.dnsServers) +
            historyCell(row.clientData.C4Result, changes.probeAnswers) +
            historyCell(carriers, changes.probeAnswers) + historyCell(flags, changes.flags) +
            cell(changeSummary(changes)) + "</tr>";
  }
  // The message spans all nine columns of the history table.
  if (view.reports.empty()) {
    body += "<tr><td colspan=\"9\">这所学校还没有上报。</td></tr>";
  }
  body += "</tbody></table>";
  return renderPage("学校：" + school.name, NavItem::kNone, csrf, body, zone);
}

}  // namespace netcheck
