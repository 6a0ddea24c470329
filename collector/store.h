#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ingest/report_row.h"

namespace netcheck {

class DashboardStore;

struct StoredReport {
  std::int64_t id = 0;
  ReportRow row;
};

// Where reports are kept. One object is used by one thread at a time; several objects (in one
// process or in several) may share the same database.
class ReportStore {
 public:
  virtual ~ReportStore() = default;

  // Stores all rows in one transaction and gives their ids in order, once the commit is durable.
  // On failure nothing of the batch is stored, `ids` is empty and `error` says why.
  virtual bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
                      std::string& error) = 0;

  // Reports with an id above `afterId`, in id order, at most `limit` of them.
  virtual bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                         std::string& error) = 0;

  // The highest schema version applied.
  virtual int schemaVersion() = 0;

  // A connection of the dashboard's own to the same database; nothing, with `error` set, when
  // this store offers none.
  virtual std::unique_ptr<DashboardStore> openDashboardStore(std::string& error);
};

// Opens "sqlite:PATH" or a "postgresql://" / "postgres://" address and brings the schema up to
// date. Nothing, with `error` set, when the location is not understood or the database refuses.
std::unique_ptr<ReportStore> openReportStore(std::string_view location, std::string& error);

// The location fit to print: a password in a postgresql:// address (after "user:" or as a
// password= parameter) is replaced by "***". Other locations are returned as they are.
std::string redactDatabaseLocation(std::string_view location);

std::unique_ptr<ReportStore> openSqliteStore(const std::string& path, std::string& error);
std::unique_ptr<ReportStore> openPostgresStore(const std::string& conninfo, std::string& error);

// Column order shared by both stores: the text columns, then the flag columns.
inline constexpr std::array<std::string_view, 14> kReportTextColumns = {
    "received_at", "source_ip",      "user_agent",      "school",      "local_ip",
    "public_ip",   "configured_dns", "interfaces_info", "routes",      "outbound_if",
    "c4_result",   "raw_body",       "dns_carriers",    "exit_carrier"};
inline constexpr std::array<std::string_view, 7> kReportFlagColumns = {
    "probe_failed",     "no_dns",         "public_ip_missing",   "public_ip_mismatch",
    "private_dns_only", "routes_missing", "dns_carrier_mismatch"};

std::array<std::string_view, 14> reportTexts(const ReportRow& row);
std::array<bool, 7> reportFlags(const ReportRow& row);
// Builds a row back from texts and flags in the order above.
ReportRow reportFromColumns(std::span<const std::string> texts, std::span<const bool> flags);

}  // namespace netcheck
