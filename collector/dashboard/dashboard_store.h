#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store.h"

namespace netcheck {

// What the administrator narrows the reports to. Empty members do not narrow. Every member is
// passed to the database as a bound parameter; `flag` selects one of kReportFlagColumns by name
// and is refused when it is not one of them.
struct ReportFilter {
  std::string school{};   // part of the school name
  std::string carrier{};  // one carrier word of the DNS answers
  std::string flag{};     // a name from kReportFlagColumns
  std::string from{};     // first day, "YYYY-MM-DD" (UTC)
  std::string to{};       // last day, "YYYY-MM-DD" (UTC), included
};

// Nothing when the filter can be used; otherwise the Chinese reason shown above the table.
std::optional<std::string> invalidFilterReason(const ReportFilter& filter);

// The day after a "YYYY-MM-DD" day, in the same form.
std::string nextDay(std::string_view day);

struct ReportPage {
  std::int64_t total = 0;  // rows that match, on every page
  std::vector<StoredReport> rows;
};

struct CountedText {
  std::string text;
  std::int64_t count = 0;
};

struct ReportSummary {
  std::int64_t reports = 0;
  std::int64_t schools = 0;
  std::vector<CountedText> perCarrier;  // carrier word; "" for reports whose probe found none
  std::array<std::int64_t, kReportFlagColumns.size()> perFlag{};
  std::vector<CountedText> perDay;  // "YYYY-MM-DD", oldest first, only days with reports
};

struct SchoolLatest {
  StoredReport latest;
  std::int64_t reports = 0;
  std::string firstAt;
};

// The dashboard's reads, and the few settings it keeps, on its own connection to the collector's
// database. Safe to call from several threads: calls are serialised.
class DashboardStore {
 public:
  virtual ~DashboardStore() = default;

  // Matching reports, newest first: those with an id below `beforeId` (0: no bound), skipping
  // `offset`, at most `limit`.
  virtual bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                           std::size_t limit, ReportPage& out, std::string& error) = 0;
  // `found` is false when no report has this id.
  virtual bool getReport(std::int64_t id, StoredReport& out, bool& found, std::string& error) = 0;
  virtual bool summarize(ReportSummary& out, std::string& error) = 0;
  // Every school's latest report, most recent first.
  virtual bool latestPerSchool(std::vector<SchoolLatest>& out, std::string& error) = 0;
  // The carrier words seen in any report, for the filter's choices.
  virtual bool carriers(std::vector<std::string>& out, std::string& error) = 0;

  virtual bool getSetting(const std::string& name, std::optional<std::string>& value,
                          std::string& error) = 0;
  // Stores the value unless the name already has one; `stored` tells which happened. Several
  // collector instances racing here agree on one value.
  virtual bool putSettingIfAbsent(const std::string& name, const std::string& value, bool& stored,
                                  std::string& error) = 0;
};

std::unique_ptr<DashboardStore> openSqliteDashboardStore(const std::string& path,
                                                         std::string& error);
std::unique_ptr<DashboardStore> openPostgresDashboardStore(const std::string& conninfo,
                                                           std::string& error);

// The WHERE clause of a filter, with its parameters in order, for one of the two databases: the
// texts of the filter only ever appear as parameters; the clause names fixed columns only.
struct SqlCondition {
  std::string where;  // "" or " WHERE ..."
  std::vector<std::string> params;
};
enum class SqlDialect { kSqlite, kPostgres };
SqlCondition filterCondition(const ReportFilter& filter, std::int64_t beforeId, SqlDialect dialect);
// "id, received_at, ..." in the column order of reportFromColumns, each prefixed with `table`
// (such as "r."), received_at written as the ISO text that ReportRow::receivedAt holds.
std::string reportSelectList(SqlDialect dialect, std::string_view table = {});
// The carrier words of a dns_carriers value.
std::vector<std::string> splitCarriers(std::string_view joined);
// Counts per carrier word from counts per dns_carriers value ("" counts reports without a
// carrier), the most frequent first.
std::vector<CountedText> countCarriers(const std::vector<CountedText>& perJoined);
// The mark of the n-th parameter (counting from 1): "?" or "$n".
std::string sqlParam(SqlDialect dialect, std::size_t n);

}  // namespace netcheck
