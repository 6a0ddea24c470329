/*
 * Builds the SQL text that lists, counts and exports reports under a ReportFilter, leaving each
 * backend's differences to a SqlDialect. filterCondition turns the filter into a WHERE clause plus
 * its parameter values in binding order. pageQuery and exportQuery append that clause. countQuery
 * must be given the same condition: in every branch it either reuses condition.where or numbers
 * its own parameters in the same order, so the same value list binds. Summary tables
 * (report_totals, school_stats, carrier_stats) answer counts that need no scan of reports. The
 * file also checks filter fields and splits and tallies comma-joined carrier lists.
 */
#include "collector/store/columns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

namespace netcheck {
namespace {

// Accepts exactly "YYYY-MM-DD" in digits.
std::optional<std::chrono::year_month_day> parseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lengths[p]; ++i) {
      const char c = text[starts[p] + i];
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day day{std::chrono::year{parts[0]},
                                        std::chrono::month{static_cast<unsigned>(parts[1])},
                                        std::chrono::day{static_cast<unsigned>(parts[2])}};
  // ok() rejects "2024-13-01" and "2023-02-29". Years before 1970 are refused too, so "1969-12-31"
  // fails.
  if (!day.ok() || parts[0] < 1970) {
    return std::nullopt;
  }
  return day;
}

bool isFlagColumn(std::string_view name) {
  for (auto column : kReportFlagColumns) {
    if (column == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Gives the first problem found, in the order flag, from, to, as page text; nullopt when all are
// fine. Empty fields are not checked.
std::optional<std::string> invalidFilterReason(const ReportFilter& filter) {
  if (!filter.flag.empty() && !isFlagColumn(filter.flag)) {
    return "未知的标记";
  }
  if (!filter.from.empty() && !parseDay(filter.from)) {
    return "开始日期须为 YYYY-MM-DD";
  }
  if (!filter.to.empty() && !parseDay(filter.to)) {
    return "结束日期须为 YYYY-MM-DD";
  }
  return std::nullopt;
}

// "2024-02-28" gives "2024-02-29", and "2024-12-31" gives "2025-01-01". Text that does not parse
// comes back unchanged.
std::string nextDay(std::string_view day) {
  const auto parsed = parseDay(day);
  if (!parsed) {
    return std::string(day);
  }
  const std::chrono::year_month_day next{std::chrono::sys_days{*parsed} + std::chrono::days{1}};
  // parseDay keeps years at four digits, so the 10 characters and the terminator fit.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(next.year()),
                static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
  return text;
}

bool isDetailColumn(std::string_view name) {
  return std::find(kDetailColumns.begin(), kDetailColumns.end(), name) != kDetailColumns.end();
}

// With details, only reports that have a report_details row appear.
std::string reportSource(bool details) {
  return details ? "reports r JOIN report_details d ON d.report_id = r.id" : "reports r";
}

// With `details`, the text columns that live in report_details; without, the other text columns
// and every flag. Both follow kReportTextColumns' order.
std::string insertColumns(bool details) {
  std::string names;
  const auto add = [&](std::string_view name) {
    names += names.empty() ? "" : ", ";
    names += name;
  };
  for (auto name : kReportTextColumns) {
    if (isDetailColumn(name) == details) {
      add(name);
    }
  }
  for (auto name : kReportFlagColumns) {
    if (!details) {
      add(name);
    }
  }
  return names;
}

// Always r.id, then all 14 text columns, then the 7 flags, so the positions match
// reportFromColumns after the id whichever table is read. Without details, the detail columns come
// back as '' placeholders. received_at goes through the dialect so that it reads back as text.
std::string reportSelectList(const SqlDialect& dialect, bool details) {
  const std::string prefix = "r.";
  std::string list = prefix + "id";
  for (auto name : kReportTextColumns) {
    if (isDetailColumn(name)) {
      list += details ? ", d." + std::string(name) : ", ''";
    } else if (name == "received_at") {
      list += ", " + dialect.timeText(prefix + "received_at");
    } else {
      list += ", " + prefix + std::string(name);
    }
  }
  for (auto name : kReportFlagColumns) {
    list += ", " + prefix + std::string(name);
  }
  return list;
}

// "a,,b" gives {"a","b"}, while "" and ",," give nothing.
std::vector<std::string> splitCarriers(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= joined.size() && !joined.empty()) {
    const auto comma = joined.find(',', start);
    // With no comma left, a length of npos takes the rest of the text.
    const auto word = joined.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!word.empty()) {
      out.emplace_back(word);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// Turns counts per joined list into counts per single carrier: {"a,b": 3, "b": 2} gives b 5 and a
// 3. Lists with no word are tallied under "". The result is sorted by count, highest first, with
// ties in text order.
std::vector<CountedText> countCarriers(const std::vector<CountedText>& perJoined) {
  std::vector<CountedText> out;
  auto add = [&](const std::string& word, std::int64_t count) {
    for (auto& counted : out) {
      if (counted.text == word) {
        counted.count += count;
        return;
      }
    }
    out.push_back({word, count});
  };
  for (const auto& joined : perJoined) {
    const auto words = splitCarriers(joined.text);
    if (words.empty()) {
      add("", joined.count);
    }
    for (const auto& word : words) {
      add(word, joined.count);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CountedText& a, const CountedText& b) {
    return a.count != b.count ? a.count > b.count : a.text < b.text;
  });
  return out;
}

std::string countQuery(const ReportFilter& filter, std::int64_t beforeId, const SqlDialect& dialect,
                       const SqlCondition& condition) {
  // How many terms narrow the reports, the id bound among them.
  const int narrowed = (filter.school.empty() ? 0 : 1) + (filter.carrier.empty() ? 0 : 1) +
                       (filter.flag.empty() ? 0 : 1) + (filter.from.empty() ? 0 : 1) +
                       (filter.to.empty() ? 0 : 1) + (beforeId > 0 ? 1 : 0);
  const std::string contains(dialect.findText());
  if (filter.withinSchools) {
    // A scope with a part of a name at most: the summary rows of its names hold the count.
    if (narrowed - (filter.school.empty() ? 0 : 1) > 0 || filter.withinSchools->empty()) {
      return "SELECT COUNT(*) FROM reports" + condition.where;
    }
    // Numbered like filterCondition: the part of a name first, then the scope's names.
    std::string sql = "SELECT COALESCE(SUM(reports), 0) FROM school_stats WHERE ";
    std::size_t n = 0;
    if (!filter.school.empty()) {
      sql += contains + "(school, " + dialect.param(++n, SqlType::kText) + ") > 0 AND ";
    }
    std::string marks;
    for (std::size_t i = 0; i < filter.withinSchools->size(); ++i) {
      marks += (i == 0 ? "" : ", ") + dialect.param(++n, SqlType::kText);
    }
    return sql + "school IN (" + marks + ")";
  }
  if (narrowed == 0) {
    // With no narrowing, the single row of totals answers.
    return "SELECT reports FROM report_totals";
  }
  // The flag is concatenated into the SQL only after isFlagColumn has matched it against the fixed
  // list.
  if (narrowed == 1 && !filter.flag.empty() && isFlagColumn(filter.flag)) {
    return "SELECT " + filter.flag + " FROM report_totals";  // a name from the fixed list
  }
  if (narrowed == 1 && !filter.school.empty()) {
    return "SELECT COALESCE(SUM(reports), 0) FROM school_stats WHERE " + contains + "(school, " +
           dialect.param(1, SqlType::kText) + ") > 0";
  }
  // A carrier with a comma falls through to the full count, whose condition holds "1 = 0".
  if (narrowed == 1 && !filter.carrier.empty() && filter.carrier.find(',') == std::string::npos) {
    // Both sides are wrapped in commas so that only whole words match: "x,y" becomes ",x,y,",
    // which holds ",y," but not ",x,y" as a partial word.
    return "SELECT COALESCE(SUM(reports), 0) FROM carrier_stats WHERE " + contains +
           "(',' || dns_carriers || ',', ',' || " + dialect.param(1, SqlType::kText) +
           " || ',') > 0";
  }
  return "SELECT COUNT(*) FROM reports" + condition.where;
}

// The inner query picks the page's ids from reports alone, newest first. The outer one fetches
// those rows. The limit and the offset take the two parameter numbers after the condition's, in
// that order.
std::string pageQuery(const SqlDialect& dialect, const SqlCondition& condition) {
  const std::size_t n = condition.params.size();
  return "SELECT " + reportSelectList(dialect, false) + " FROM " + reportSource(false) +
         " WHERE r.id IN (SELECT id FROM reports" + condition.where + " ORDER BY id DESC LIMIT " +
         dialect.param(n + 1, SqlType::kNumber) + " OFFSET " +
         dialect.param(n + 2, SqlType::kNumber) + ") ORDER BY r.id DESC";
}

// An export joins the details and has no limit.
std::string exportQuery(const SqlDialect& dialect, const SqlCondition& condition) {
  return "SELECT " + reportSelectList(dialect, true) + " FROM " + reportSource(true) +
         condition.where + " ORDER BY r.id DESC";
}

SqlCondition filterCondition(const ReportFilter& filter, std::int64_t beforeId,
                             const SqlDialect& dialect, FilterPath path) {
  SqlCondition out;
  std::vector<std::string> terms;
  // Appends the value and returns its placeholder, numbered by the value's 1-based position.
  auto next = [&](std::string value, SqlType type) {
    out.params.push_back(std::move(value));
    return dialect.param(out.params.size(), type);
  };
  const std::string contains(dialect.findText());
  // The walk by id tests each report against the matching values, without the column's index.
  const bool walk = path == FilterPath::kNewestFirst;
  // A scope (a district's names, a small share of the reports) is the way in: the other terms are
  // then tested on each of its rows, so that the planner cannot start from a carrier's or a part
  // of a name's many reports instead.
  const bool perRow = walk || filter.withinSchools.has_value();
  if (!filter.school.empty()) {
    // Matched against the distinct names, so that the rows are found through the school index.
    const std::string names = "SELECT school FROM school_stats WHERE " + contains + "(school, " +
                              next(filter.school, SqlType::kText) + ") > 0";
    // The row-by-row form is used when walking by id or inside a scope; otherwise the indexed form
    // is used.
    terms.push_back(perRow ? dialect.inEachRow("school", names)
                           : dialect.inIndexed("school", names));
  }
  // An empty scope matches nothing and binds no values.
  if (filter.withinSchools && filter.withinSchools->empty()) {
    terms.emplace_back("1 = 0");
  } else if (filter.withinSchools) {
    std::string marks;
    for (const auto& name : *filter.withinSchools) {
      marks += (marks.empty() ? "" : ", ") + next(name, SqlType::kText);
    }
    // Through the summary rows too, so that the database sees a subquery of names as it does for
    // a part of a name and plans the page the same way.
    const std::string names = "SELECT school FROM school_stats WHERE school IN (" + marks + ")";
    terms.push_back(walk ? dialect.inEachRow("school", names) : dialect.inIndexed("school", names));
  }
  if (filter.carrier.find(',') != std::string::npos) {
    terms.emplace_back("1 = 0");  // carrier words hold no comma: this one names none of them
  } else if (!filter.carrier.empty()) {
    const std::string values = "SELECT dns_carriers FROM carrier_stats WHERE " + contains +
                               "(',' || dns_carriers || ',', ',' || " +
                               next(filter.carrier, SqlType::kText) + " || ',') > 0";
    terms.push_back(perRow ? dialect.inEachRow("dns_carriers", values)
                           : "dns_carriers IN (" + values + ")");
  }
  if (!filter.flag.empty()) {
    // The column name comes from the fixed list, never from the request.
    for (auto column : kReportFlagColumns) {
      // An unknown flag adds no term here.
      if (column == filter.flag) {
        terms.push_back(dialect.isSet(column));
      }
    }
  }
  // Days are UTC unless the caller gave their bounds. SQLite keeps received_at as ISO text, which
  // orders like the time it names.
  if (!filter.from.empty()) {
    // fromAt lets the caller give the instant at which the day starts; otherwise the day's own
    // text is the bound.
    terms.push_back("received_at >= " +
                    next(filter.fromAt.empty() ? filter.from : filter.fromAt, SqlType::kInstant));
  }
  if (!filter.to.empty()) {
    // `to` is inclusive: the bound is the start of the next day, so "2024-03-31" gives received_at
    // < "2024-04-01".
    terms.push_back(
        "received_at < " +
        next(filter.toBefore.empty() ? nextDay(filter.to) : filter.toBefore, SqlType::kInstant));
  }
  if (beforeId > 0) {
    terms.push_back("id < " + next(std::to_string(beforeId), SqlType::kNumber));
  }
  // Terms are joined with AND. With no terms, `where` stays empty and the queries append nothing.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    out.where += (i == 0 ? " WHERE " : " AND ") + terms[i];
  }
  return out;
}

}  // namespace netcheck
