/*
 * Opens a store by the kind of its location and turns a ReportRow into column arrays and back.
 * forEachText fixes the order of the text columns, and both reportTexts and reportFromColumns go
 * through it, so they agree with kReportTextColumns.
 */
#include "collector/store/store.h"

namespace netcheck {
namespace {

// Calls visit with each text of the row in the order of kReportTextColumns.
template <class Row, class Visit>
void forEachText(Row& row, Visit visit) {
  // The order must match kReportTextColumns (context, client fields, derived texts). A change here
  // that is not made there shifts every later column.
  visit(row.receivedAt);
  visit(row.sourceIp);
  visit(row.userAgent);
  for (const auto& field : kClientDataFields) {
    visit(row.clientData.*field.member);
  }
  visit(row.analysis.dnsCarriers);
  visit(row.analysis.exitCarrier);
}

}  // namespace

std::unique_ptr<Store> openStore(std::string_view location, std::string& error) {
  const auto parsed = parseDatabaseLocation(location);
  switch (parsed.kind) {
    case DatabaseKind::kSqlite:
      // A location such as "sqlite:" parses as SQLite with no path, and is refused here.
      if (parsed.sqlitePath.empty()) {
        error = "sqlite: needs a file path, such as sqlite:./netcheck.db";
        return nullptr;
      }
      return openSqliteStore(parsed.sqlitePath, error);
    case DatabaseKind::kPostgres:
      return openPostgresStore(std::string(location), error);
    case DatabaseKind::kUnknown:
      break;
  }
  error = "unknown database \"" + redactDatabaseLocation(location) +
          "\": use sqlite:PATH or postgresql://user@host/dbname";
  return nullptr;
}

std::array<std::string_view, kReportTextColumns.size()> reportTexts(const ReportRow& row) {
  std::array<std::string_view, kReportTextColumns.size()> texts{};
  std::size_t i = 0;
  // forEachText visits exactly kReportTextColumns.size() texts, so i stays within the array.
  forEachText(row, [&](const std::string& text) { texts[i++] = text; });
  return texts;
}

std::array<bool, kReportFlags.size()> reportFlags(const ReportRow& row) {
  std::array<bool, kReportFlags.size()> flags{};
  for (std::size_t i = 0; i < kReportFlags.size(); ++i) {
    flags[i] = row.analysis.*kReportFlags[i].member;
  }
  return flags;
}

ReportRow reportFromColumns(std::span<const std::string> texts, std::span<const bool> flags) {
  ReportRow row;
  std::size_t i = 0;
  forEachText(row, [&](std::string& text) {
    // With fewer texts than columns, the later fields keep their defaults, and extra texts are
    // ignored. Flags behave the same way below.
    if (i < texts.size()) {
      text = texts[i];
    }
    ++i;
  });
  for (std::size_t f = 0; f < kReportFlags.size() && f < flags.size(); ++f) {
    row.analysis.*kReportFlags[f].member = flags[f];
  }
  return row;
}

}  // namespace netcheck
