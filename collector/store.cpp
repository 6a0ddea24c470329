/*
 * Turns a database location into a report store and converts report rows to and from the flat
 * column lists both backends share. openReportStore picks the SQLite or PostgreSQL opener by the
 * location's prefix. The base class's dashboard opener refuses unless a store overrides it.
 * reportTexts and reportFlags lay a row's fields out in the order of kReportTextColumns and
 * kReportFlagColumns, and reportFromColumns reverses that. The three field lists and the two
 * column arrays must therefore change together.
 */
#include "collector/store.h"

#include "collector/dashboard/dashboard_store.h"

namespace netcheck {

std::unique_ptr<ReportStore> openReportStore(std::string_view location, std::string& error) {
  if (location.starts_with("sqlite:")) {
    // substr(7) drops the seven characters of "sqlite:", so "sqlite:./x.db" gives "./x.db" and a
    // bare "sqlite:" leaves an empty path.
    const std::string path(location.substr(7));
    if (path.empty()) {
      error = "sqlite: needs a file path, such as sqlite:./netcheck.db";
      return nullptr;
    }
    return openSqliteStore(path, error);
  }
  if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
    // The address goes to the PostgreSQL opener whole, scheme included.
    return openPostgresStore(std::string(location), error);
  }
  // Every other location ends here, an empty one too.
  error = "unknown database \"" + std::string(location) +
          "\": use sqlite:PATH or postgresql://user@host/dbname";
  return nullptr;
}

// The default for stores that do not override it: it always fails with `error` set.
std::unique_ptr<DashboardStore> ReportStore::openDashboardStore(std::string& error) {
  error = "this store has no dashboard queries";
  return nullptr;
}

// Index for index the order of kReportTextColumns: 0 is received_at, 13 is exit_carrier. The views
// point into `row`, so they last only while `row` does.
std::array<std::string_view, 14> reportTexts(const ReportRow& row) {
  const auto& r = row.report;
  return {row.receivedAt,
          row.sourceIp,
          row.userAgent,
          r.School,
          r.LocalIP,
          r.PublicIP,
          r.ConfiguredDNS,
          r.InterfacesInfo,
          r.Routes,
          r.OutboundIF,
          r.C4Result,
          row.rawBody,
          row.analysis.dnsCarriers,
          row.analysis.exitCarrier};
}

std::array<bool, 7> reportFlags(const ReportRow& row) {
  const auto& a = row.analysis;
  return {a.probeFailed,    a.noDns,         a.publicIpMissing,   a.publicIpMismatch,
          a.privateDnsOnly, a.routesMissing, a.dnsCarrierMismatch};
}

// Missing texts or flags leave the row's default values; extra ones are ignored.
ReportRow reportFromColumns(std::span<const std::string> texts, std::span<const bool> flags) {
  ReportRow row;
  auto& r = row.report;
  // The same field order as reportTexts, so a row written out and read back gets each value in its
  // own field.
  std::array<std::string*, 14> textFields = {&row.receivedAt,
                                             &row.sourceIp,
                                             &row.userAgent,
                                             &r.School,
                                             &r.LocalIP,
                                             &r.PublicIP,
                                             &r.ConfiguredDNS,
                                             &r.InterfacesInfo,
                                             &r.Routes,
                                             &r.OutboundIF,
                                             &r.C4Result,
                                             &row.rawBody,
                                             &row.analysis.dnsCarriers,
                                             &row.analysis.exitCarrier};
  // Stops at the shorter of the two lists: with 12 texts, dnsCarriers and exitCarrier stay empty.
  for (std::size_t i = 0; i < textFields.size() && i < texts.size(); ++i) {
    *textFields[i] = texts[i];
  }
  auto& a = row.analysis;
  std::array<bool*, 7> flagFields = {&a.probeFailed,       &a.noDns,          &a.publicIpMissing,
                                     &a.publicIpMismatch,  &a.privateDnsOnly, &a.routesMissing,
                                     &a.dnsCarrierMismatch};
  for (std::size_t i = 0; i < flagFields.size() && i < flags.size(); ++i) {
    *flagFields[i] = flags[i];
  }
  return row;
}

}  // namespace netcheck
