#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ingest/analysis.h"
#include "collector/ingest/report_row.h"
#include "collector/ingest/report_sink.h"
#include "collector/store/audit.h"
#include "collector/store/location.h"
#include "common/record/client_data.h"

namespace netcheck {

struct StoredReport {
  std::int64_t id = 0;
  ReportRow row;
};

// The columns of a report, shared by both stores: the text columns, then the flag columns. The
// text columns are the row's context, the record's fields under their keys (kClientDataFields),
// then the texts derived at ingest.
inline constexpr std::array<std::string_view, 3> kContextColumns = {"received_at", "source_ip",
                                                                    "user_agent"};
inline constexpr std::array<std::string_view, 2> kDerivedTextColumns = {"dns_carriers",
                                                                        "exit_carrier"};
inline constexpr auto kReportTextColumns = [] {
  std::array<std::string_view,
             kContextColumns.size() + kClientDataFields.size() + kDerivedTextColumns.size()>
      names{};
  auto out = std::copy(kContextColumns.begin(), kContextColumns.end(), names.begin());
  for (const auto& field : kClientDataFields) {
    *out++ = field.key;
  }
  std::copy(kDerivedTextColumns.begin(), kDerivedTextColumns.end(), out);
  return names;
}();

// The flags derived at ingest, each with its column.
struct FlagColumn {
  std::string_view name;
  bool Analysis::*member;
};
inline constexpr std::array<FlagColumn, 7> kReportFlags = {{
    {"probe_failed", &Analysis::probeFailed},
    {"no_dns", &Analysis::noDns},
    {"public_ip_missing", &Analysis::publicIpMissing},
    {"public_ip_mismatch", &Analysis::publicIpMismatch},
    {"private_dns_only", &Analysis::privateDnsOnly},
    {"routes_missing", &Analysis::routesMissing},
    {"dns_carrier_mismatch", &Analysis::dnsCarrierMismatch},
}};
inline constexpr auto kReportFlagColumns = [] {
  std::array<std::string_view, kReportFlags.size()> names{};
  for (std::size_t i = 0; i < kReportFlags.size(); ++i) {
    names[i] = kReportFlags[i].name;
  }
  return names;
}();

std::array<std::string_view, kReportTextColumns.size()> reportTexts(const ReportRow& row);
std::array<bool, kReportFlags.size()> reportFlags(const ReportRow& row);
// Builds a row back from texts and flags in the order above.
ReportRow reportFromColumns(std::span<const std::string> texts, std::span<const bool> flags);
// The carrier words of a dns_carriers value.
std::vector<std::string> splitCarriers(std::string_view joined);

// What the administrator narrows the reports to. Empty members do not narrow. Every member is
// passed to the database as a bound parameter; `flag` selects one of kReportFlagColumns by name
// and is refused when it is not one of them.
struct ReportFilter {
  std::string school{};   // part of the school name
  std::string carrier{};  // one carrier word of the DNS answers
  std::string flag{};     // a name from kReportFlagColumns
  std::string from{};     // first day, "YYYY-MM-DD"
  std::string to{};       // last day, "YYYY-MM-DD", included
  // Where the first day begins and where the day after the last begins, as UTC instants in the
  // form of received_at ("YYYY-MM-DDTHH:MM:SS.ffffffZ"), set by a caller whose days are not UTC
  // days. When empty, `from` and `to` are UTC days.
  std::string fromAt{};
  std::string toBefore{};
  // A district viewer's scope: only reports whose school is exactly one of these reported names
  // (the names matched to the district's roster schools). An empty list matches nothing; no list
  // does not narrow. At most kMaxScopeNames of them.
  std::optional<std::vector<std::string>> withinSchools{};
};

// The most school names a scope may hold: each is one bound parameter of one statement, and SQLite
// takes 32,766 at most.
inline constexpr std::size_t kMaxScopeNames = 30000;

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

// Reports received in one quarter hour (UTC): `quarter` counts quarter hours since the epoch, so
// the quarter begins at quarter * kQuarterSeconds. Every zone offset in use today is a whole number
// of quarter hours, so these fold into the days of any zone.
struct CountedQuarter {
  std::int64_t quarter = 0;
  std::int64_t count = 0;
};
inline constexpr std::int64_t kQuarterSeconds = 900;
// Quarter hours that a summary reads, newest first: 61 days of 26 hours, which holds the 60 latest
// days that have reports in any zone (a day has at most 25 hours) and the start of one more.
inline constexpr std::size_t kSummaryQuarters = std::size_t{61} * 26 * 4;

struct ReportSummary {
  std::int64_t reports = 0;
  std::int64_t schools = 0;
  std::vector<CountedText> perCarrier;  // carrier word; "" for reports whose probe found none
  std::array<std::int64_t, kReportFlagColumns.size()> perFlag{};
  // The latest kSummaryQuarters quarter hours that have reports, newest first.
  std::vector<CountedQuarter> perQuarter;
};

struct SchoolLatest {
  StoredReport latest;
  std::int64_t reports = 0;
  std::string firstAt;
};

// A school on the roster, the list of schools that a campaign expects to report.
struct RosterSchool {
  // Given by the store; kept across imports while a school of the same name and district stays
  // listed, so that links and aliases to it keep working.
  std::int64_t id = 0;
  std::string name;
  std::string district;
  std::string code;  // may be empty
};

// A reported school name that the administrator assigned to a roster school. `nameKey` is the
// name as the roster's matching normalises it (without dropping a bracketed suffix).
struct SchoolAlias {
  std::string nameKey;
  std::int64_t schoolId = 0;
};

// One school name as reports gave it: how many reports carry it, since when, and its latest
// report's time and flags.
struct ReportedName {
  std::string school;
  std::int64_t reports = 0;
  std::string firstAt;  // received_at form, "YYYY-MM-DDTHH:MM:SS.ffffffZ"
  std::int64_t latestId = 0;
  std::string latestAt;
  std::array<bool, kReportFlags.size()> latestFlags{};

  bool operator==(const ReportedName&) const = default;
};

// The reported names as a store gave them out: shared by every page that reads them at the time,
// and never changed once given out (a later change makes a new list).
using ReportedNames = std::shared_ptr<const std::vector<ReportedName>>;

// What an account may do: an administrator everything, accounts included; a district viewer read
// only, within its districts.
enum class AccountRole { kAdministrator, kViewer };

// A person's way into the dashboard.
struct Account {
  std::string name{};  // the login name: ASCII letters, digits, '-' and '_'
  std::string displayName{};
  std::string passwordHash{};  // as hashPassword makes it
  AccountRole role = AccountRole::kViewer;
  std::vector<std::string> districts{};  // a viewer's, as the roster writes them
  bool disabled = false;
  // Raised by every change that ends the account's sessions and device cookies.
  std::int64_t generation = 1;
  bool mustChangePassword = false;  // a first password, to be changed at the next login
};

// Reports read in order by one query, a batch at a time, on a connection of their own: however many
// there are, only the batch asked for is held.
class ReportCursor {
 public:
  virtual ~ReportCursor() = default;
  // Up to `max` more reports into `out`; fewer when the end is reached, none after it.
  virtual bool next(std::size_t max, std::vector<StoredReport>& out, std::string& error) = 0;
};

// The collector's database: the writer's inserts and the dashboard's reads and settings, on one
// connection. Calls are serialised, so one object may be shared by several threads; the writer and
// the dashboard each take their own (see openReader) so that neither waits on the other.
class Store : public ReportSink {
 public:
  // Reports with an id above `afterId`, in id order, at most `limit` of them.
  virtual bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                         std::string& error) = 0;
  // The highest schema version applied.
  virtual int schemaVersion() = 0;

  // Matching reports, newest first: those with an id below `beforeId` (0: no bound), skipping
  // `offset`, at most `limit`.
  virtual bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                           std::size_t limit, ReportPage& out, std::string& error) = 0;
  // `found` is false when no report has this id.
  virtual bool getReport(std::int64_t id, StoredReport& out, bool& found, std::string& error) = 0;
  virtual bool summarize(ReportSummary& out, std::string& error) = 0;
  // Each school's latest report, the most recent first: skipping `offset` schools, at most `limit`;
  // `total` is the number of schools.
  virtual bool latestPerSchool(std::size_t offset, std::size_t limit,
                               std::vector<SchoolLatest>& out, std::int64_t& total,
                               std::string& error) = 0;
  // The same two for the reports of the school names `names` only (a district viewer's scope, at
  // most kMaxScopeNames). Reports and schools come from the names' summary rows; carriers, flags
  // and quarter hours from those reports themselves, found through the school index, so that the
  // summary reads as many rows as the names have reports, and never the whole table.
  virtual bool summarizeSchools(std::span<const std::string> names, ReportSummary& out,
                                std::string& error) = 0;
  virtual bool latestOfSchools(std::span<const std::string> names, std::size_t offset,
                               std::size_t limit, std::vector<SchoolLatest>& out,
                               std::int64_t& total, std::string& error) = 0;
  // The carrier words seen in any report, for the filter's choices.
  virtual bool carriers(std::vector<std::string>& out, std::string& error) = 0;
  // The carrier words of the reports of the school names `names` only (a scope, as above), read
  // from those reports through the school index.
  virtual bool carriersOfSchools(std::span<const std::string> names, std::vector<std::string>& out,
                                 std::string& error) = 0;

  virtual bool getSetting(const std::string& name, std::optional<std::string>& value,
                          std::string& error) = 0;
  // Stores the value unless the name already has one; `stored` tells which happened. Several
  // collector instances racing here agree on one value.
  virtual bool putSettingIfAbsent(const std::string& name, const std::string& value, bool& stored,
                                  std::string& error) = 0;

  // Stores the value, replacing one the name had.
  virtual bool putSetting(const std::string& name, const std::string& value,
                          std::string& error) = 0;

  // The roster: replaced whole in one transaction. A school whose name and district were listed
  // before keeps its id; the others get new ids. Aliases to schools no longer listed are removed.
  // The schools' ids are written back into `schools`. A list that names a school (its name and
  // district) twice is refused, and a refused list changes nothing.
  virtual bool replaceRoster(std::vector<RosterSchool>& schools, std::string& error) = 0;
  // The roster in id order.
  virtual bool listRoster(std::vector<RosterSchool>& out, std::string& error) = 0;
  virtual bool listAliases(std::vector<SchoolAlias>& out, std::string& error) = 0;
  // Assigns the name to the school, replacing an earlier assignment of the same name. False, with
  // `error` set, when no roster school has that id.
  virtual bool putAlias(const SchoolAlias& alias, std::string& error) = 0;
  // Every school name that reports gave, with its counts and latest report (from the summary
  // tables: it does not count the reports table), the name whose latest report is newest first.
  // The store keeps its last answer: a later call reads only the names that newer reports changed,
  // and every name again when the count of all reports disagrees with its own or after about a
  // minute. Its memory grows with the names, not with the reports. The list is shared, not copied:
  // a caller reads it in place, and `out` is never null after a call that succeeded.
  virtual bool reportedNames(ReportedNames& out, std::string& error) = 0;
  // The reports whose school is one of `names`, newest first, at most `limit`; read as the lists
  // read them, without the interfaces and the routing table (getReport gives those).
  virtual bool reportsOfSchools(std::span<const std::string> names, std::size_t limit,
                                std::vector<StoredReport>& out, std::string& error) = 0;

  // Retention: deletes up to `limit` of the oldest reports received before `cutoff` (received_at
  // form), in one short transaction, keeping every summary right. `deleted` tells how many went;
  // fewer than `limit` means none older is left.
  virtual bool deleteReportsBefore(const std::string& cutoff, std::size_t limit,
                                   std::size_t& deleted, std::string& error) = 0;

  // Every report of the filter with all its columns, newest first, for an export.
  virtual std::unique_ptr<ReportCursor> openExport(const ReportFilter& filter,
                                                   std::string& error) = 0;

  // Accounts. The account of that login name, or nothing.
  virtual bool getAccount(const std::string& name, std::optional<Account>& out,
                          std::string& error) = 0;
  // Every account, by login name.
  virtual bool listAccounts(std::vector<Account>& out, std::string& error) = 0;
  // Stores a new account with its districts unless the name is taken; `added` tells which.
  virtual bool addAccount(const Account& account, bool& added, std::string& error) = 0;
  // A new password hash, which must be changed at the next login when `mustChange`. It raises the
  // generation. `found` is false when there is no such account.
  virtual bool setAccountPassword(const std::string& name, const std::string& hash, bool mustChange,
                                  bool& found, std::string& error) = 0;
  // Disables the account and raises its generation; `found` as above.
  virtual bool disableAccount(const std::string& name, bool& found, std::string& error) = 0;
  // Sets the account's display name, role and districts (replacing its districts). A change of role
  // or districts raises its generation, so that its sessions begin again under what it may now
  // see; a new display name alone does not. `found` as above.
  virtual bool updateAccount(const Account& account, bool& found, std::string& error) = 0;

  // The audit trail. Adds one entry (its `at`, or now when empty); a text over
  // kMaxAuditFieldBytes is cut.
  virtual bool recordAudit(const AuditEntry& entry, std::string& error) = 0;
  // Counts one failed login of `actor` from `network` in the minute of `at` (received_at form): the
  // first of that minute adds an entry, each later one raises its count, so that a flood of guesses
  // makes one row a minute for each name and network.
  virtual bool countFailedLogin(const std::string& actor, const std::string& network,
                                const std::string& at, std::string& error) = 0;
  // Matching entries, newest first: those with an id below `beforeId` (0: no bound), skipping
  // `offset`, at most `limit`.
  virtual bool findAudit(const AuditFilter& filter, std::int64_t beforeId, std::size_t offset,
                         std::size_t limit, AuditPage& out, std::string& error) = 0;
  // Deletes up to `limit` of the oldest entries logged before `cutoff` (received_at form);
  // `deleted` tells how many went.
  virtual bool deleteAuditBefore(const std::string& cutoff, std::size_t limit, std::size_t& deleted,
                                 std::string& error) = 0;

  // A second connection to the same database for reading (the dashboard's): on PostgreSQL it has
  // no statement limit, since a read over a large database may take longer than a write.
  virtual std::unique_ptr<Store> openReader(std::string& error) = 0;
};

// Opens "sqlite:PATH" or a "postgresql://" / "postgres://" address and brings the schema up to
// date. Nothing, with `error` set, when the location is not understood or the database refuses.
std::unique_ptr<Store> openStore(std::string_view location, std::string& error);

std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string& error);
std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, std::string& error);

}  // namespace netcheck
