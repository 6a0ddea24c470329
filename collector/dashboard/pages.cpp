// The dashboard's pages, rendered on the server. Every value from a report or a request goes
// through escapeHtml; the markup around them is fixed text.
#include "collector/dashboard/pages.h"

#include "collector/dashboard/html.h"
#include "collector/dashboard/local_time.h"
#include "common/record/client_data.h"
#include "common/record/interface_entries.h"
#include "common/record/probe_answers.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

// Joins the report's DNS carrier words with the ideographic comma "、", putting it only between
// words: words A and B give "A、B", one word comes back alone and no words give the empty text. The
// result is unescaped, so callers hand it to cell rather than writing it into markup.
std::string carriersText(const ReportRow& row) {
  std::string out;
  for (const auto& word : splitCarriers(row.analysis.dnsCarriers)) {
    out += (out.empty() ? "" : "、") + word;
  }
  return out;
}

// Builds a link to page `page` of the reports list that keeps the current filter, with "&" only
// when a filter exists: school=x and page 3 give "school=x&page=3", and no filter gives "page=3".
// The values are already URL-encoded, but the whole query is escaped again so its "&" are valid
// inside the href attribute. `label` goes in unescaped, so it must be fixed markup text.
std::string pageLink(const ReportsView& view, std::size_t page, const char* label) {
  std::string query = filterQuery(view.filter);
  query += (query.empty() ? "" : "&") + std::string("page=") + std::to_string(page);
  return "<a href=\"/reports?" + escapeHtml(query) + "\">" + label + "</a>";
}

}  // namespace

// Built once, on the first call, as a function-local static. Entry i describes flag i: flagBadges,
// renderOverviewPage and renderReportPage all look texts up by position, so the order here has to
// follow the flag arrays. `column` is the value the reports filter submits for a flag.
const std::array<FlagText, kReportFlagColumns.size()>& flagTexts() {
  static const std::array<FlagText, kReportFlagColumns.size()> kTexts = {{
      {"probe_failed", "探测失败",
       "定向 DNS 探测没有得到答案，无法判断这所学校的 DNS 解析走的是哪家运营商。"},
      {"no_dns", "未配置 DNS", "这台电脑没有配置任何 DNS 服务器。"},
      {"public_ip_missing", "缺少公网地址", "客户端没能向服务器查到自己的公网出口地址。"},
      {"public_ip_mismatch", "公网地址不一致",
       "客户端查到的公网地址与服务器看到的来源地址不同，可能经过了代理或有多个出口。"},
      {"private_dns_only", "仅内网 DNS",
       "配置的 DNS 服务器全部是内网地址，解析由本地设备转发，上游服务器从电脑上看不到。"},
      {"routes_missing", "缺少路由表", "客户端没能读取路由表。"},
      {"dns_carrier_mismatch", "DNS 运营商不符",
       "DNS 探测答案所属的运营商与学校出口流量的运营商不同：DNS 走了另一家运营商。"},
  }};
  return kTexts;
}

// Labels come from the fixed table, so they are not escaped. Each badge is followed by a space.
std::string flagBadges(const std::array<bool, kReportFlags.size()>& flags) {
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) {
      out += "<span class=\"flag\">" + std::string(flagTexts()[i].label) + "</span> ";
    }
  }
  return out;
}

// Both value and label are escaped, but the comparison uses the raw value against the raw filter
// member. A submitted filter therefore finds its own option again and the select shows it as
// chosen.
std::string selectOption(const std::string& value, const std::string& label,
                         const std::string& current) {
  return "<option value=\"" + escapeHtml(value) + "\"" + (value == current ? " selected" : "") +
         ">" + escapeHtml(label) + "</option>";
}

// Only the empty word is replaced; any other word is returned as it is and still needs escaping
// where it is written.
std::string carrierLabel(const std::string& word) {
  return word.empty() ? "无（探测失败或无答案）" : word;
}

// The pairs hold references to the filter's strings, so nothing is copied. Members always appear
// in the order school, carrier, flag, from, to. Only the values are URL-encoded, since the names
// are fixed ASCII. For example, a filter with only carrier set to x gives "carrier=x", and an
// empty filter gives the empty text that pageLink and renderReportsPage test for.
std::string filterQuery(const ReportFilter& filter) {
  std::string out;
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"school", filter.school},
        {"carrier", filter.carrier},
        {"flag", filter.flag},
        {"from", filter.from},
        {"to", filter.to}}) {
    if (!value.empty()) {
      out.append(out.empty() ? "" : "&").append(name).append("=").append(urlEncode(value));
    }
  }
  return out;
}

// `loginCsrf` goes only into the form's hidden field. The page itself is rendered with an empty
// session token, since there is no session before login.
std::string renderLoginPage(const std::string& loginCsrf, const std::string& message,
                            const TimeZone& zone) {
  std::string body;
  // An empty message means no error paragraph at all; any message is escaped and marked as an
  // alert.
  if (!message.empty()) {
    body += "<p class=\"error\" role=\"alert\">" + escapeHtml(message) + "</p>";
  }
  body +=
      "<form method=\"post\" action=\"/login\" class=\"login\">"
      "<input type=\"hidden\" name=\"csrf\" value=\"" +
      escapeHtml(loginCsrf) +
      "\"><label>用户名 <input type=\"text\" name=\"name\" autocomplete=\"username\" "
      "maxlength=\"32\" required autofocus></label>"
      "<label>密码 <input type=\"password\" name=\"password\" "
      "autocomplete=\"current-password\" required></label>"
      "<button type=\"submit\">登录</button></form>";
  return renderPage("登录", NavItem::kNone, {}, body, zone);
}

// The minlength attributes repeat the 10-character rule named in the label, so the browser stops
// shorter passwords before they are submitted. Here the session token is used for both the form
// and the page.
std::string renderPasswordChangePage(const std::string& csrf, const std::string& message,
                                     bool firstPassword, const TimeZone& zone) {
  std::string body;
  if (firstPassword) {
    body += "<p>这是管理员为您设置的初始密码，请先设置您自己的密码。</p>";
  }
  if (!message.empty()) {
    body += "<p class=\"error\" role=\"alert\">" + escapeHtml(message) + "</p>";
  }
  body +=
      "<form method=\"post\" action=\"/password\" class=\"login\">"
      "<input type=\"hidden\" name=\"csrf\" value=\"" +
      escapeHtml(csrf) +
      "\"><label>当前密码 <input type=\"password\" name=\"current\" "
      "autocomplete=\"current-password\" required autofocus></label>"
      "<label>新密码（至少 10 个字符） <input type=\"password\" name=\"new\" "
      "autocomplete=\"new-password\" minlength=\"10\" required></label>"
      "<label>再次输入新密码 <input type=\"password\" name=\"repeat\" "
      "autocomplete=\"new-password\" minlength=\"10\" required></label>"
      "<button type=\"submit\">修改密码</button></form>";
  return renderPage("修改密码", NavItem::kNone, csrf, body, zone);
}

std::string renderOverviewPage(const ReportSummary& summary, const std::string& csrf,
                               const TimeZone& zone, const SchoolInvitation& invitation,
                               bool lowDisk, const std::optional<CoverageFigure>& coverage) {
  // The low-disk banner, when shown, comes before the totals. The totals section is opened here
  // and closed after the report and school counts.
  std::string body =
      std::string(lowDisk
                      ? "<p class=\"banner\" id=\"low-disk\" role=\"alert\">数据库所在磁盘的剩余"
                        "空间低于下限，新的上报暂时被拒收（503）；已保存的报告仍可查看。"
                        "请清理磁盘空间。</p>"
                      : "") +
      "<section class=\"totals\">";
  // The coverage figure and its link to /coverage appear only when a figure was passed.
  if (coverage) {
    body += "<div class=\"total\"><a href=\"/coverage\" id=\"coverage\">已上报 " +
            std::to_string(coverage->reported) + " / 共 " + std::to_string(coverage->schools) +
            " 所学校（近 " + std::to_string(coverage->days) + " 天）</a></div>";
  }
  body += "<div class=\"total\"><span class=\"value\" id=\"report-count\">" +
          std::to_string(summary.reports) +
          "</span><span class=\"name\">份报告</span></div><div class=\"total\"><span "
          "class=\"value\" id=\"school-count\">" +
          std::to_string(summary.schools) +
          "</span><span class=\"name\">所学校</span></div></section>";
  // Carrier counts keep the summary's order; only the empty word is relabelled through
  // carrierLabel.
  std::vector<CountedText> carriers;
  for (const auto& counted : summary.perCarrier) {
    carriers.push_back({carrierLabel(counted.text), counted.count});
  }
  std::vector<CountedText> flags;
  // perFlag[i] is paired with flagTexts()[i], so both must list the flags in the same order.
  for (std::size_t i = 0; i < summary.perFlag.size(); ++i) {
    flags.push_back({std::string(flagTexts()[i].label), summary.perFlag[i]});
  }
  body +=
      "<section class=\"charts\">" + barChartSvg("各 DNS 运营商的报告数", carriers) +
      barChartSvg("各标记的报告数", flags) +
      dayChartSvg("每日报告数（最近 60 天）", reportsPerLocalDay(summary.perQuarter, zone, 60)) +
      "</section>";
  // This section appears only when a download page URL was given. The message is built as plain
  // text with real line breaks and escaped once as a whole, so the <pre> keeps its layout.
  if (!invitation.pageUrl.empty()) {
    // A message ready to paste into a chat with the schools.
    std::string message = "请在要检查的电脑上用浏览器打开 " + invitation.pageUrl +
                          " ，按页面上的步骤运行网络自检工具。\n也可以打开“终端”，切换到英文"
                          "输入法，粘贴下面一行并按回车：\n";
    for (const auto& [label, line] : invitation.lines) {
      message += label + "：\n" + line + "\n";
    }
    body += "<section class=\"invitation\"><h2>发给学校</h2><p>下载页：<a href=\"" +
            escapeHtml(invitation.pageUrl) + "\" id=\"download-page\">" +
            escapeHtml(invitation.pageUrl) +
            "</a>（无需登录）。可以把下面这段话复制到发给学校的消息里：</p><pre "
            "id=\"invitation\">" +
            escapeHtml(message) + "</pre></section>";
  }
  return renderPage("概览", NavItem::kOverview, csrf, body, zone);
}

std::string renderReportsPage(const ReportsView& view, const std::string& csrf,
                              const TimeZone& zone) {
  const auto& f = view.filter;
  std::string body = "<form method=\"get\" action=\"/reports\" class=\"filter\" id=\"filter\">";
  body += "<label>学校 <input type=\"search\" name=\"school\" value=\"" + escapeHtml(f.school) +
          "\"></label>";
  // The first option of each select has the empty value, so an unset filter member selects "全部".
  // The auto-submit class marks selects that submit the form when changed.
  body += "<label>DNS 运营商 <select name=\"carrier\" class=\"auto-submit\">" +
          selectOption("", "全部", f.carrier);
  for (const auto& word : view.carriers) {
    body += selectOption(word, word, f.carrier);
  }
  body += "</select></label><label>标记 <select name=\"flag\" class=\"auto-submit\">" +
          selectOption("", "全部", f.flag);
  for (const auto& flag : flagTexts()) {
    body += selectOption(std::string(flag.column), std::string(flag.label), f.flag);
  }
  body += "</select></label><label>从 <input type=\"date\" name=\"from\" value=\"" +
          escapeHtml(f.from) + "\"></label><label>到 <input type=\"date\" name=\"to\" value=\"" +
          escapeHtml(f.to) +
          "\"></label><button type=\"submit\">筛选</button><a href=\"/reports\">清除</a></form>";
  if (!view.problem.empty()) {
    body += "<p class=\"error\" role=\"alert\">" + escapeHtml(view.problem) + "</p>";
  }
  // The export links carry the same filter query, prefixed with "?" only when there is one, so an
  // export holds the reports matching the list. Escaping keeps the "&" valid inside the href
  // attribute.
  const std::string query = filterQuery(f);
  const std::string suffix = query.empty() ? "" : "?" + query;
  body += "<p class=\"summary\">共 <span id=\"match-count\">" + std::to_string(view.page.total) +
          "</span> 份报告。导出当前筛选：<a href=\"/export.csv" + escapeHtml(suffix) +
          "\" id=\"export-csv\" download>CSV</a> · <a href=\"/export.json" + escapeHtml(suffix) +
          "\" id=\"export-json\" download>JSON</a></p>";
  body +=
      "<table class=\"reports\"><thead><tr><th>编号</th><th>接收时间</th><th>学校</th>"
      "<th>来源地址</th><th>DNS 运营商</th><th>出口运营商</th><th>标记</th></tr></thead><tbody>";
  // The ID and the school name both link to the report. Times are shown in `zone`.
  for (const auto& report : view.page.rows) {
    const auto& row = report.row;
    body += "<tr><td>" + reportLink(report.id, std::to_string(report.id)) + "</td>" +
            cell(localTimeText(zone, row.receivedAt)) + "<td class=\"school\">" +
            reportLink(report.id, row.clientData.School) + "</td>" + cell(row.sourceIp) +
            cell(carriersText(row)) + cell(row.analysis.exitCarrier) + "<td>" +
            flagBadges(reportFlags(row)) + "</td></tr>";
  }
  // The colspan of 7 matches the seven header columns.
  if (view.page.rows.empty()) {
    body += "<tr><td colspan=\"7\">没有符合条件的报告。</td></tr>";
  }
  body += "</tbody></table>";
  // This is the page count rounded up, and at least 1 so an empty result still reads page 1 of 1.
  // For example, a total of 101 with a page size of 50 gives (101 + 49) / 50 = 3.
  const std::size_t pages =
      view.page.total == 0
          ? 1
          : (static_cast<std::size_t>(view.page.total) + view.pageSize - 1) / view.pageSize;
  body += "<nav class=\"pages\">";
  // "Previous" appears only after page 1 and "Next" only before the last page. A page number
  // beyond the count still prints "N / pages" but offers no next link.
  if (view.pageNumber > 1) {
    body += pageLink(view, view.pageNumber - 1, "上一页") + " ";
  }
  body +=
      "<span>第 " + std::to_string(view.pageNumber) + " / " + std::to_string(pages) + " 页</span>";
  if (view.pageNumber < pages) {
    body += " " + pageLink(view, view.pageNumber + 1, "下一页");
  }
  body += "</nav>";
  return renderPage("报告", NavItem::kReports, csrf, body, zone);
}

std::string renderReportPage(const StoredReport& report, const std::string& csrf,
                             const TimeZone& zone, const RosterSchool* school) {
  const auto& row = report.row;
  const auto& r = row.clientData;
  std::string body;
  // The roster link appears only when a roster school was passed; its name and district are
  // escaped.
  if (school) {
    body += "<p><a href=\"/schools/" + std::to_string(school->id) +
            "\" id=\"school-history\">名单学校“" + escapeHtml(school->name) + "”（" +
            escapeHtml(school->district) + "）的全部报告</a></p>";
  }
  body += "<table class=\"fields\"><tbody>";
  // Unlike filterQuery, these pairs hold strings by value because several are temporaries built
  // here. The receiving time shows the local time followed by the stored UTC text.
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"编号", std::to_string(report.id)},
        {"接收时间", localTimeText(zone, row.receivedAt) + "（UTC " + row.receivedAt + "）"},
        {"学校", r.School},
        {"来源地址", row.sourceIp},
        {"User-Agent", row.userAgent},
        {"本机地址", r.LocalIP},
        {"公网地址", r.PublicIP},
        {"配置的 DNS", r.ConfiguredDNS},
        {"出口网卡", r.OutboundIF},
        {"DNS 运营商", carriersText(row)},
        {"出口运营商", row.analysis.exitCarrier}}) {
    body += "<tr><th>" + std::string(name) + "</th>" + cell(value) + "</tr>";
  }
  body += "</tbody></table>";

  body += "<h2>标记</h2>";
  std::string flags;
  // Each set flag is listed with its label and explanation. When none is set, a single sentence
  // replaces the list.
  const auto set = reportFlags(row);
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i]) {
      flags += "<li><strong>" + std::string(flagTexts()[i].label) + "</strong>：" +
               std::string(flagTexts()[i].explanation) + "</li>";
    }
  }
  body += flags.empty() ? "<p>没有发现问题。</p>" : "<ul class=\"flags\">" + flags + "</ul>";

  body += "<h2>DNS 探测结果</h2>";
  // When the probe failed or gave nothing, the raw answer text is shown as one paragraph, or "（无）"
  // when it is empty. Otherwise each parsed entry becomes a row, and an entry that is not well
  // formed shows its raw text with an empty carrier cell.
  if (row.analysis.probeFailed || r.C4Result.empty()) {
    body +=
        "<p class=\"probe\">" + (r.C4Result.empty() ? "（无）" : escapeHtml(r.C4Result)) + "</p>";
  } else {
    body +=
        "<table class=\"probe\"><thead><tr><th>答案地址</th><th>运营商</th></tr></thead><tbody>";
    for (const auto& entry : parseProbeAnswers(r.C4Result)) {
      if (entry.wellFormed) {
        body +=
            "<tr>" + cell(std::string(entry.address)) + cell(std::string(entry.carrier)) + "</tr>";
      } else {
        body += "<tr>" + cell(std::string(entry.text)) + "<td></td></tr>";
      }
    }
    body += "</tbody></table>";
  }

  body +=
      "<h2>网卡</h2><table class=\"interfaces\"><thead><tr><th>网卡</th><th>IPv4 地址</th>"
      "<th>DNS 服务器</th></tr></thead><tbody>";
  // A piece that is no entry shows as a name alone, with empty lists.
  for (const auto& entry : parseInterfacesInfo(r.InterfacesInfo)) {
    // An interface's addresses and DNS servers are each joined with "," into one cell.
    body += "<tr>" + cell(entry.Name) + cell(joinTexts(entry.IPs, ",")) +
            cell(joinTexts(entry.DNS, ",")) + "</tr>";
  }
  body += "</tbody></table>";

  // The routes and the re-encoded client data are escaped inside <pre>, so they show verbatim with
  // their line breaks.
  body += "<h2>路由表</h2><pre class=\"routes\">" + escapeHtml(r.Routes) + "</pre>";
  body += "<h2>上报内容</h2><pre class=\"raw\">" + escapeHtml(encodeClientData(r)) + "</pre>";
  return renderPage("报告 " + std::to_string(report.id), NavItem::kReports, csrf, body, zone);
}

std::string renderSchoolsPage(const SchoolsView& view, const std::string& csrf,
                              const TimeZone& zone) {
  const auto& schools = view.schools;
  std::string body = "<p>共 " + std::to_string(view.total) +
                     " 所学校。</p><table class=\"schools\"><thead><tr><th>学校</th><th>报告数</th>"
                     "<th>首次上报</th><th>最近上报</th><th>DNS 运营商</th><th>出口运营商</th>"
                     "<th>最近报告的标记</th></tr></thead><tbody>";
  for (std::size_t i = 0; i < schools.size(); ++i) {
    const auto& school = schools[i];
    const auto& row = school.latest.row;
    // rosterIds may be shorter than schools or empty; a missing entry counts as 0, which links
    // only the latest report.
    const std::int64_t rosterId = i < view.rosterIds.size() ? view.rosterIds[i] : 0;
    // A name on the roster leads to its school's history, the latest report one link beside it.
    body += "<tr><td class=\"school\">" +
            (rosterId == 0 ? reportLink(school.latest.id, row.clientData.School)
                           : schoolLink(rosterId, row.clientData.School) + " " +
                                 reportLink(school.latest.id, "（最近报告）")) +
            "</td>" + cell(std::to_string(school.reports)) +
            cell(localTimeText(zone, school.firstAt)) + cell(localTimeText(zone, row.receivedAt)) +
            cell(carriersText(row)) + cell(row.analysis.exitCarrier) + "<td>" +
            flagBadges(reportFlags(row)) + "</td></tr>";
  }
  body += "</tbody></table>";
  // The page size is raised to at least 1 before dividing, and the arithmetic is done in int64 to
  // match `total`. A total of 0 gives (0 + 49) / 50 = 0, which max raises to one page; 120 schools
  // in pages of 50 give 3.
  const auto size = static_cast<std::int64_t>(std::max<std::size_t>(view.pageSize, 1));
  const std::int64_t pages = std::max<std::int64_t>(1, (view.total + size - 1) / size);
  const auto current = static_cast<std::int64_t>(view.pageNumber);
  // Schools links carry only the page number, because this list has no filter to keep.
  auto link = [](std::int64_t n, const char* label) {
    return "<a href=\"/schools?page=" + std::to_string(n) + "\">" + label + "</a>";
  };
  body += "<nav class=\"pager\">";
  if (current > 1) {
    body += link(current - 1, "上一页") + " ";
  }
  body += "<span>第 " + std::to_string(current) + " / " + std::to_string(pages) + " 页</span>";
  if (current < pages) {
    body += " " + link(current + 1, "下一页");
  }
  body += "</nav>";
  return renderPage("学校", NavItem::kSchools, csrf, body, zone);
}

std::string renderMessagePage(const std::string& title, const std::string& message,
                              const std::string& csrf, const TimeZone& zone) {
  // Only the message is escaped here; the title is passed to renderPage as it is.
  return renderPage(title, NavItem::kNone, csrf, "<p>" + escapeHtml(message) + "</p>", zone);
}

}  // namespace netcheck
