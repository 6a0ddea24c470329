// The campaign's roster pages, rendered on the server. Every school name, whether from the
// roster file or from an unauthenticated report, goes through escapeHtml.
#include "collector/dashboard/roster_pages.h"

#include <charconv>
#include <set>

#include "collector/dashboard/html.h"
#include "collector/dashboard/local_time.h"
#include "collector/roster/roster_csv.h"

namespace netcheck {
namespace {

// Every form posted from these pages carries the session token in a hidden field. It is escaped
// because it lands inside a quoted attribute.
std::string hiddenCsrf(const std::string& csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + escapeHtml(csrf) + "\">";
}

std::string campaignLinks() {
  return "<p class=\"links\"><a href=\"/unmatched\">未匹配的学校名称</a> · "
         "<a href=\"/coverage\">覆盖情况</a></p>";
}

}  // namespace

// The set holds views into the roster's strings, so it is only valid during this call. Districts
// compare byte for byte, so 城东区, 城西区, 城东区 give 2, and spellings that differ by a space count
// separately.
std::size_t countDistricts(const std::vector<RosterSchool>& roster) {
  std::set<std::string_view> districts;
  for (const auto& school : roster) {
    districts.insert(school.district);
  }
  return districts.size();
}

std::optional<std::int64_t> parseSchoolId(std::string_view text) {
  std::int64_t id = 0;
  // At most 18 digits keeps the value below 10^18, under int64's maximum of about 9.22×10^18, so
  // from_chars cannot overflow. Signs, spaces and any other character are refused.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  // The result of from_chars is not checked because the guard above leaves only digits that fit.
  std::from_chars(text.data(), text.data() + text.size(), id);
  // "0" or "000" parse to 0 and are refused, so any id returned is at least 1.
  return id > 0 ? std::optional(id) : std::nullopt;
}

std::string renderRosterPage(const RosterView& view, const std::string& csrf,
                             const TimeZone& zone) {
  std::string body;
  // imported is set only when the page is reached from an upload's redirect, and it shows the
  // count as a status notice.
  if (view.imported) {
    body += "<p class=\"notice\" id=\"imported\" role=\"status\">已导入 " +
            std::to_string(*view.imported) + " 所学校。</p>";
  }
  body +=
      "<section class=\"totals\"><div class=\"total\"><span class=\"value\" "
      "id=\"roster-schools\">" +
      std::to_string(view.schools) +
      "</span><span class=\"name\">所学校</span></div><div class=\"total\"><span "
      "class=\"value\" id=\"roster-districts\">" +
      std::to_string(view.districts) + "</span><span class=\"name\">个区县</span></div></section>";
  if (view.schools == 0) {
    body += "<p>名单为空：上传名单后，才能看出哪些学校还没有上报。</p>";
  }
  body +=
      "<h2>上传名单</h2><p>CSV 文件（UTF-8 或 GB18030，电子表格另存为 CSV 即可），第一行为列名："
      "<code>学校</code>、<code>区县</code>，可选 <code>代码</code>。文件不超过 " +
      std::to_string(kMaxRosterFileBytes / (std::size_t{1024} * 1024)) +
      " MB。上传后替换现有名单；名称和区县不变的学校保留其编号和报告。</p>"
      "<form method=\"post\" action=\"/roster\" enctype=\"multipart/form-data\" "
      "class=\"filter\" id=\"roster-upload\">" +
      hiddenCsrf(csrf) +
      "<input type=\"file\" name=\"file\" accept=\".csv,text/csv\" required>"
      "<button type=\"submit\">上传</button></form>"
      "<p><a href=\"/roster/export.csv\" id=\"roster-export\">导出名单（CSV）</a></p>";
  body +=
      "<h2>名称匹配</h2><p>报告中的学校名称在折叠全角字符、去掉空白后与名单比对。</p>"
      "<form method=\"post\" action=\"/roster/rules\" class=\"filter\" id=\"roster-rules\">" +
      hiddenCsrf(csrf) +
      "<input type=\"hidden\" name=\"ignore_bracket\" value=\"0\">"
      "<label><input type=\"checkbox\" name=\"ignore_bracket\" value=\"1\"" +
      (view.ignoreTrailingBracket ? " checked" : "") +
      "> 忽略名称末尾括号中的部分，如“（本部）”</label>"
      "<button type=\"submit\">保存</button></form>";
  body += campaignLinks();
  return renderPage("名单", NavItem::kRoster, csrf, body, zone);
}

std::string renderRosterRefusedPage(const std::vector<std::string>& errors, const std::string& csrf,
                                    const TimeZone& zone) {
  std::string body =
      "<p class=\"error\" "
      "role=\"alert\">名单文件有误，未导入任何学校。请改正以下问题后重新上传：</p>"
      "<ul class=\"errors\" id=\"roster-errors\">";
  for (const auto& error : errors) {
    // The errors come from parsing an uploaded file and may quote its text, so each one is
    // escaped.
    body += "<li>" + escapeHtml(error) + "</li>";
  }
  body += "</ul><p><a href=\"/roster\">返回名单</a></p>";
  return renderPage("名单未导入", NavItem::kRoster, csrf, body, zone);
}

std::string renderUnmatchedPage(const UnmatchedView& view, const SchoolMatcher& matcher,
                                const std::string& csrf, const TimeZone& zone) {
  std::string body = "<p>共 <span id=\"unmatched-count\">" + std::to_string(view.total) +
                     "</span> 个学校名称与名单中的任何学校都不匹配";
  // names holds only the shown subset while total counts them all, so this note appears only when
  // some names are left out.
  if (view.total > view.names.size()) {
    body += "，下面列出最近上报的 " + std::to_string(view.names.size()) + " 个";
  }
  body += "。指定所属学校后，这个名称以前和以后的报告都计入该学校。</p>";
  if (view.rosterSchools == 0) {
    body += "<p>名单为空，请先<a href=\"/roster\">上传名单</a>。</p>";
  }
  body +=
      "<table class=\"unmatched\"><thead><tr><th>上报的名称</th><th>报告数</th><th>最近上报</th>"
      "<th>最接近的名单学校</th><th>按编号指定</th></tr></thead><tbody>";
  for (const auto& name : view.names) {
    // The hidden token and name are built once per row and used by both forms in it, so either
    // form assigns the same reported name.
    const std::string nameField = hiddenCsrf(csrf) +
                                  "<input type=\"hidden\" name=\"name\" value=\"" +
                                  escapeHtml(name.name) + "\">";
    body += "<tr><td class=\"school\">" + escapeHtml(name.name) + "</td><td>" +
            std::to_string(name.reports) + "</td><td>" +
            escapeHtml(localTimeText(zone, name.latestAt)) + "</td><td>";
    if (!name.suggestions.empty()) {
      body += "<form method=\"post\" action=\"/unmatched\" class=\"suggestions\">" + nameField;
      for (const std::int64_t id : name.suggestions) {
        // A suggested id the matcher does not know is skipped, so no empty button is rendered.
        const RosterSchool* school = matcher.school(id);
        if (school == nullptr) {
          continue;
        }
        // The id is numeric text, the only value in the button not passed through escapeHtml.
        body += "<button type=\"submit\" name=\"school\" value=\"" + std::to_string(id) + "\">" +
                escapeHtml(school->name) + "（" + escapeHtml(school->district) + "）</button> ";
      }
      body += "</form>";
    }
    // min=1 mirrors parseSchoolId's rule for the browser; the server still checks the number.
    body += "</td><td><form method=\"post\" action=\"/unmatched\" class=\"by-number\">" +
            nameField +
            "<input type=\"number\" name=\"school\" min=\"1\" required placeholder=\"学校编号\" "
            "aria-label=\"学校编号\"><button type=\"submit\">指定</button></form></td></tr>";
  }
  body +=
      "</tbody></table><p>学校编号即学校页面地址 /schools/编号 中的数字："
      "在<a href=\"/coverage\">覆盖情况</a>中点开一所学校即可看到。</p>";
  return renderPage("未匹配的学校名称", NavItem::kUnmatched, csrf, body, zone);
}

}  // namespace netcheck
