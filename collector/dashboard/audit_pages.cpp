// The audit trail's page and CSV export. Every value shown goes through escapeHtml, and every CSV
// field through appendCsvField: a failed login's address and an account's details are typed by
// others.
#include "collector/dashboard/audit_pages.h"

#include <algorithm>

#include "collector/dashboard/html.h"
#include "collector/dashboard/local_time.h"
#include "collector/dashboard/pages.h"
#include "common/text/csv.h"

namespace netcheck {

// Both keys are always present, even when empty: an empty filter gives "actor=&kind=". The result
// is raw URL text, so each HTML link below escapes it before use.
std::string auditFilterQuery(const AuditFilter& filter) {
  return "actor=" + urlEncode(filter.actor) + "&kind=" + urlEncode(filter.kind);
}

std::string renderAuditPage(const AuditView& view, const std::string& csrf, const TimeZone& zone) {
  std::string body =
      "<form method=\"get\" action=\"/audit\" class=\"filters\"><label>账号 <input name=\"actor\" "
      "value=\"" +
      escapeHtml(view.filter.actor) + "\"></label> <label>类别 <select name=\"kind\">" +
      selectOption("", "全部", view.filter.kind);
  // After the empty "全部" choice, which means no kind filter, there is one option per entry of
  // kAuditKinds; selectOption gets the current kind so it can mark the chosen one.
  for (const auto& kind : kAuditKinds) {
    body += selectOption(std::string(kind.name), std::string(kind.label), view.filter.kind);
  }
  body += "</select></label> <button type=\"submit\">筛选</button> <a href=\"/audit/export.csv?" +
          escapeHtml(auditFilterQuery(view.filter)) + "\" id=\"audit-export\">导出 CSV</a></form>";
  body +=
      "<p>共 <span id=\"audit-total\">" + std::to_string(view.page.total) +
      "</span> 条记录，最新的在前。</p><table class=\"audit\"><thead><tr><th>时间</th>"
      "<th>账号</th><th>来源地址</th><th>类别</th><th>内容</th><th>次数</th></tr></thead><tbody>";
  for (const auto& entry : view.page.rows) {
    // Times are shown here in the dashboard's zone, while the CSV export keeps the stored UTC
    // text.
    body += "<tr class=\"entry\">" + cell(localTimeText(zone, entry.at)) + cell(entry.actor) +
            cell(entry.address) + cell(auditKindLabel(entry.kindName)) + cell(entry.detail) +
            cell(std::to_string(entry.times)) + "</tr>";
  }
  body += "</tbody></table>";
  // A page size of 0 counts as 1, so the division below is never by zero. Page counts round up and
  // are at least 1: 101 entries at 50 a page give (101 + 49) / 50 = 3, and 0 entries give 1 page.
  const auto size = static_cast<std::int64_t>(std::max<std::size_t>(view.pageSize, 1));
  const std::int64_t pages = std::max<std::int64_t>(1, (view.page.total + size - 1) / size);
  const auto current = static_cast<std::int64_t>(view.pageNumber);
  // escapeHtml turns each & of the query into &amp;, so the page parameter is joined with "&amp;"
  // as well.
  const auto link = [&view](std::int64_t n, const char* label) {
    return "<a href=\"/audit?" + escapeHtml(auditFilterQuery(view.filter)) +
           "&amp;page=" + std::to_string(n) + "\">" + label + "</a>";
  };
  body += "<nav class=\"pager\">";
  if (current > 1) {
    body += link(current - 1, "上一页") + " ";
  }
  body += "<span>第 " + std::to_string(current) + " / " + std::to_string(pages) + " 页</span>";
  if (current < pages) {
    body += ' ';
    body += link(current + 1, "下一页");
  }
  body += "</nav>";
  return renderPage("操作记录", NavItem::kAudit, csrf, body, zone);
}

std::string auditCsvHeader() {
  return "id,time_utc,account,address,kind,detail,count\r\n";
}

// id and times are written bare, since the digits from to_string need no quoting. Each text field
// goes through appendCsvField after its comma. Rows end in CRLF, like the header.
void appendAuditCsvRow(std::string& out, const AuditEntry& entry) {
  out += std::to_string(entry.id);
  for (const auto& text : {entry.at, entry.actor, entry.address, entry.kindName, entry.detail}) {
    out += ',';
    appendCsvField(out, text);
  }
  out += ',';
  out += std::to_string(entry.times);
  out += "\r\n";
}

}  // namespace netcheck
