/*
 * Builds the dashboard's HTML. Every text from data passes through escapeHtml, while ids and
 * counts are written with std::to_string. renderPage wraps caller-made markup in the shared head,
 * navigation, logout form and time-zone footer. barChartSvg and dayChartSvg draw counts as inline
 * SVG, scaling each bar against the largest count.
 */
#include "collector/dashboard/html.h"

#include <algorithm>
#include <ctime>

#include "collector/dashboard/local_time.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

constexpr std::string_view kSiteName = "网络检测管理后台";

std::string number(std::int64_t value) {
  return std::to_string(value);
}

// Returns 0 for an empty list; the chart functions raise this to 1 so they never divide by zero.
std::int64_t largest(const std::vector<CountedText>& items) {
  std::int64_t most = 0;
  for (const auto& item : items) {
    most = std::max(most, item.count);
  }
  return most;
}

}  // namespace

// Letters, digits and "-_.~" pass through unchanged. Every other byte becomes %XY in upper-case
// hex, so a space becomes "%20" and the two UTF-8 bytes of "é" become "%C3%A9".
std::string urlEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string cell(std::string_view text) {
  return "<td>" + escapeHtml(text) + "</td>";
}

std::string reportLink(std::int64_t id, std::string_view text) {
  return "<a href=\"/reports/" + std::to_string(id) + "\">" + escapeHtml(text) + "</a>";
}

std::string schoolLink(std::int64_t id, std::string_view text) {
  return "<a href=\"/schools/" + std::to_string(id) + "\">" + escapeHtml(text) + "</a>";
}

std::string renderPage(std::string_view title, NavItem current, const std::string& csrf,
                       const std::string& body, const TimeZone& zone) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      escapeHtml(title) + " - " + std::string(kSiteName) +
      "</title><link rel=\"stylesheet\" href=\"/static/dashboard.css\">"
      "<script src=\"/static/dashboard.js\" defer></script></head><body>"
      "<header><span class=\"site\">" +
      std::string(kSiteName) + "</span>";
  // Pages rendered with an empty csrf token get no navigation and no logout form.
  if (!csrf.empty()) {
    // The current entry is marked both with a CSS class and with aria-current.
    auto link = [&](NavItem item, const char* href, const char* label) {
      out += std::string("<a href=\"") + href + "\"" +
             (item == current ? " class=\"current\" aria-current=\"page\"" : "") + ">" + label +
             "</a>";
    };
    out += "<nav>";
    link(NavItem::kOverview, "/", "概览");
    link(NavItem::kReports, "/reports", "报告");
    link(NavItem::kSchools, "/schools", "学校");
    link(NavItem::kRoster, "/roster", "名单");
    link(NavItem::kUnmatched, "/unmatched", "未匹配");
    link(NavItem::kCoverage, "/coverage", "覆盖情况");
    link(NavItem::kAccounts, "/accounts", "账号");
    link(NavItem::kAudit, "/audit", "操作记录");
    out +=
        "</nav><form method=\"post\" action=\"/logout\" class=\"logout\">"
        "<input type=\"hidden\" name=\"csrf\" value=\"" +
        escapeHtml(csrf) + "\"><button type=\"submit\">退出登录</button></form>";
  }
  // The footer's zone label uses the offset in force at render time, so it follows the zone's
  // present offset.
  out += "</header><main><h1>" + escapeHtml(title) + "</h1>" + body +
         "</main><footer><span id=\"time-zone\">时区：" +
         escapeHtml(zoneLabel(zone, static_cast<std::int64_t>(std::time(nullptr)))) +
         "</span></footer></body></html>\n";
  return out;
}

std::string barChartSvg(std::string_view caption, const std::vector<CountedText>& items) {
  constexpr int kRow = 28;
  constexpr int kLabelWidth = 150;
  constexpr int kBarSpace = 400;
  // At least one row of height is kept so that the empty-data text fits; three items give 3*28+8 =
  // 92.
  const int height = std::max<int>(1, static_cast<int>(items.size())) * kRow + 8;
  const std::int64_t most = std::max<std::int64_t>(1, largest(items));
  std::string out = "<figure class=\"chart\"><figcaption>" + escapeHtml(caption) +
                    "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" "
                    "aria-label=\"" +
                    escapeHtml(caption) + "\" width=\"" + number(kLabelWidth + kBarSpace + 60) +
                    "\" height=\"" + number(height) + "\" viewBox=\"0 0 " +
                    number(kLabelWidth + kBarSpace + 60) + " " + number(height) + "\">";
  if (items.empty()) {
    out += "<text x=\"0\" y=\"20\" class=\"empty\">暂无数据</text>";
  }
  int y = 4;
  for (const auto& item : items) {
    // Bar length is proportional with truncating division: a count of 5 against a largest of 20
    // gives 5*400/20 = 100 pixels.
    const auto width = static_cast<int>(item.count * kBarSpace / most);
    const std::string label = escapeHtml(item.text);
    // Any non-zero count is drawn at least 2 pixels wide so it stays visible. The count text is
    // placed from the computed width, not from this minimum.
    out += "<g class=\"row\"><text x=\"" + number(kLabelWidth - 8) + "\" y=\"" + number(y + 18) +
           "\" text-anchor=\"end\" class=\"label\">" + label + "</text><rect class=\"bar\" x=\"" +
           number(kLabelWidth) + "\" y=\"" + number(y + 4) + "\" width=\"" +
           number(std::max(width, item.count > 0 ? 2 : 0)) + "\" height=\"20\"><title>" + label +
           "：" + number(item.count) + "</title></rect><text x=\"" +
           number(kLabelWidth + width + 6) + "\" y=\"" + number(y + 18) + "\" class=\"count\">" +
           number(item.count) + "</text></g>";
    y += kRow;
  }
  out += "</svg></figure>";
  return out;
}

std::string dayChartSvg(std::string_view caption, const std::vector<CountedText>& days) {
  constexpr int kColumn = 22;
  constexpr int kPlot = 150;
  constexpr int kTop = 20;
  // Each day takes 22 pixels plus a 40-pixel margin, so 30 days give 700; an empty list keeps one
  // column's width.
  const int width = std::max<int>(1, static_cast<int>(days.size())) * kColumn + 40;
  const int height = kTop + kPlot + 40;
  const std::int64_t most = std::max<std::int64_t>(1, largest(days));
  std::string out = "<figure class=\"chart\"><figcaption>" + escapeHtml(caption) +
                    "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" "
                    "aria-label=\"" +
                    escapeHtml(caption) + "\" width=\"" + number(width) + "\" height=\"" +
                    number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\"><line class=\"axis\" x1=\"20\" y1=\"" + number(kTop + kPlot) + "\" x2=\"" +
                    number(width - 10) + "\" y2=\"" + number(kTop + kPlot) + "\"/>";
  if (days.empty()) {
    out += "<text x=\"20\" y=\"60\" class=\"empty\">暂无数据</text>";
  }
  int x = 24;
  for (std::size_t i = 0; i < days.size(); ++i) {
    const auto& day = days[i];
    // Column height is count*150/most, and the bar's y is set so that columns rise from the axis
    // at y = 170.
    const auto h = static_cast<int>(day.count * kPlot / most);
    const std::string label = escapeHtml(day.text);
    out += "<g class=\"day\"><rect class=\"bar\" x=\"" + number(x) + "\" y=\"" +
           number(kTop + kPlot - h) + "\" width=\"" + number(kColumn - 6) + "\" height=\"" +
           number(h) + "\"><title>" + label + "：" + number(day.count) + "</title></rect>";
    out += "<text class=\"count\" x=\"" + number(x + (kColumn - 6) / 2) + "\" y=\"" +
           number(kTop + kPlot - h - 4) + "\" text-anchor=\"middle\">" + number(day.count) +
           "</text>";
    // Every day's label would overlap; the first, the last and every seventh are enough.
    if (i == 0 || i + 1 == days.size() || i % 7 == 0) {
      // Texts of at least ten characters lose their first five, "YYYY-", so labels read "MM-DD".
      out += "<text class=\"label\" x=\"" + number(x + (kColumn - 6) / 2) + "\" y=\"" +
             number(kTop + kPlot + 16) + "\" text-anchor=\"middle\">" +
             escapeHtml(day.text.size() >= 10 ? day.text.substr(5) : day.text) + "</text>";
    }
    out += "</g>";
    x += kColumn;
  }
  out += "</svg></figure>";
  return out;
}

}  // namespace netcheck
