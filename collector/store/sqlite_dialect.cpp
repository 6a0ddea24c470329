// SQLite's side of the SQL that differs between the databases, and its schema steps. SQLite keeps
// times as ISO text, flags as 0 and 1, and takes the whole database for a writing transaction.

#include <array>
#include <string>
#include <string_view>

#include "collector/ingest/report_row.h"
#include "collector/store/schema.h"
#include "collector/store/sql_dialect.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

// Version 1: the reports, each with the record's fields, the raw body as it came, and the flags.
constexpr std::string_view kSqliteVersion1 = R"sql(
CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL,
  source_ip TEXT NOT NULL, user_agent TEXT NOT NULL, school TEXT NOT NULL, local_ip TEXT NOT NULL,
  public_ip TEXT NOT NULL, configured_dns TEXT NOT NULL, interfaces_info TEXT NOT NULL,
  routes TEXT NOT NULL, outbound_if TEXT NOT NULL, c4_result TEXT NOT NULL,
  raw_body TEXT NOT NULL, dns_carriers TEXT NOT NULL, exit_carrier TEXT NOT NULL,
  probe_failed INTEGER NOT NULL CHECK (probe_failed IN (0, 1)),
  no_dns INTEGER NOT NULL CHECK (no_dns IN (0, 1)),
  public_ip_missing INTEGER NOT NULL CHECK (public_ip_missing IN (0, 1)),
  public_ip_mismatch INTEGER NOT NULL CHECK (public_ip_mismatch IN (0, 1)),
  private_dns_only INTEGER NOT NULL CHECK (private_dns_only IN (0, 1)),
  routes_missing INTEGER NOT NULL CHECK (routes_missing IN (0, 1)),
  dns_carrier_mismatch INTEGER NOT NULL CHECK (dns_carrier_mismatch IN (0, 1)));
CREATE INDEX reports_received_at ON reports (received_at);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_source_ip ON reports (source_ip);
)sql";

// Version 2: the dashboard's settings, such as the administrator's password hash.
constexpr std::string_view kSqliteVersion2 = R"sql(
CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// Version 3: the wide columns move to report_details; counts per school, carrier value and UTC
// day, and the totals, are kept by a trigger in the inserting transaction, so that no page counts
// the reports table; every flag has an index.
constexpr std::string_view kSqliteVersion3 = R"sql(
CREATE TABLE report_details (report_id INTEGER PRIMARY KEY REFERENCES reports (id),
  raw_body TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) SELECT id, raw_body,
  interfaces_info, routes FROM reports;
ALTER TABLE reports DROP COLUMN raw_body;
ALTER TABLE reports DROP COLUMN interfaces_info;
ALTER TABLE reports DROP COLUMN routes;
CREATE INDEX reports_probe_failed ON reports (id) WHERE probe_failed = 1;
CREATE INDEX reports_no_dns ON reports (id) WHERE no_dns = 1;
CREATE INDEX reports_public_ip_missing ON reports (id) WHERE public_ip_missing = 1;
CREATE INDEX reports_public_ip_mismatch ON reports (id) WHERE public_ip_mismatch = 1;
CREATE INDEX reports_private_dns_only ON reports (id) WHERE private_dns_only = 1;
CREATE INDEX reports_routes_missing ON reports (id) WHERE routes_missing = 1;
CREATE INDEX reports_dns_carrier_mismatch ON reports (id) WHERE dns_carrier_mismatch = 1;
CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports INTEGER NOT NULL,
  probe_failed INTEGER NOT NULL, no_dns INTEGER NOT NULL, public_ip_missing INTEGER NOT NULL,
  public_ip_mismatch INTEGER NOT NULL, private_dns_only INTEGER NOT NULL,
  routes_missing INTEGER NOT NULL, dns_carrier_mismatch INTEGER NOT NULL);
INSERT INTO report_totals SELECT 1, COUNT(*), COALESCE(SUM(probe_failed), 0),
  COALESCE(SUM(no_dns), 0), COALESCE(SUM(public_ip_missing), 0), COALESCE(SUM(public_ip_mismatch),
  0), COALESCE(SUM(private_dns_only), 0), COALESCE(SUM(routes_missing), 0),
  COALESCE(SUM(dns_carrier_mismatch), 0) FROM reports;
CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports INTEGER NOT NULL,
  first_at TEXT NOT NULL, last_id INTEGER NOT NULL);
INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at),
  MAX(id) FROM reports GROUP BY school;
CREATE INDEX school_stats_last_id ON school_stats (last_id);
CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports INTEGER NOT NULL);
INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY dns_carriers;
CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports INTEGER NOT NULL);
INSERT INTO day_stats SELECT substr(received_at, 1, 10) AS d, COUNT(*) FROM reports GROUP BY d;
CREATE INDEX reports_dns_carriers ON reports (dns_carriers);
CREATE TRIGGER reports_summaries AFTER INSERT ON reports BEGIN UPDATE report_totals SET reports =
  reports + 1,
  probe_failed = probe_failed + NEW.probe_failed, no_dns = no_dns + NEW.no_dns,
  public_ip_missing = public_ip_missing + NEW.public_ip_missing,
  public_ip_mismatch = public_ip_mismatch + NEW.public_ip_mismatch,
  private_dns_only = private_dns_only + NEW.private_dns_only,
  routes_missing = routes_missing + NEW.routes_missing,
  dns_carrier_mismatch = dns_carrier_mismatch + NEW.dns_carrier_mismatch WHERE id = 1;
INSERT INTO school_stats (school, reports, first_at, last_id) VALUES (NEW.school, 1,
  NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = reports + 1,
  first_at = MIN(first_at, excluded.first_at), last_id = MAX(last_id, excluded.last_id);
INSERT INTO carrier_stats (dns_carriers, reports) VALUES (NEW.dns_carriers,
  1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = reports + 1;
INSERT INTO day_stats (day, reports) VALUES (substr(NEW.received_at, 1, 10),
  1) ON CONFLICT (day) DO UPDATE SET reports = reports + 1;
END;
)sql";

// Version 4: counts per quarter hour (UTC) instead of per UTC day, so that the dashboard can count
// the days of whichever zone it shows.
constexpr std::string_view kSqliteVersion4 = R"sql(
DROP TRIGGER reports_summaries;
DROP TABLE day_stats;
CREATE TABLE quarter_stats (quarter INTEGER PRIMARY KEY, reports INTEGER NOT NULL);
INSERT INTO quarter_stats SELECT COALESCE(CAST(strftime('%s', substr(received_at, 1,
  19)) AS INTEGER) / 900, 0) AS q, COUNT(*) FROM reports GROUP BY q;
CREATE TRIGGER reports_summaries AFTER INSERT ON reports BEGIN UPDATE report_totals SET reports =
  reports + 1,
  probe_failed = probe_failed + NEW.probe_failed, no_dns = no_dns + NEW.no_dns,
  public_ip_missing = public_ip_missing + NEW.public_ip_missing,
  public_ip_mismatch = public_ip_mismatch + NEW.public_ip_mismatch,
  private_dns_only = private_dns_only + NEW.private_dns_only,
  routes_missing = routes_missing + NEW.routes_missing,
  dns_carrier_mismatch = dns_carrier_mismatch + NEW.dns_carrier_mismatch WHERE id = 1;
INSERT INTO school_stats (school, reports, first_at, last_id) VALUES (NEW.school, 1,
  NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = reports + 1,
  first_at = MIN(first_at, excluded.first_at), last_id = MAX(last_id, excluded.last_id);
INSERT INTO carrier_stats (dns_carriers, reports) VALUES (NEW.dns_carriers,
  1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = reports + 1;
INSERT INTO quarter_stats (quarter, reports) VALUES (COALESCE(CAST(strftime('%s',
  substr(NEW.received_at, 1, 19)) AS INTEGER) / 900, 0),
  1) ON CONFLICT (quarter) DO UPDATE SET reports = reports + 1;
END;
)sql";

// Version 5: each report stored once: the record's fields give the body back.
constexpr std::string_view kSqliteVersion5 = R"sql(
ALTER TABLE report_details DROP COLUMN raw_body;
)sql";

// Version 6: the roster, the schools that a campaign expects to report, each once per name and
// district; and the administrator's assignments of reported names to roster schools.
constexpr std::string_view kSqliteVersion6 = R"sql(
CREATE TABLE roster_schools (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  district TEXT NOT NULL, code TEXT NOT NULL, UNIQUE (name, district));
CREATE TABLE school_aliases (name_key TEXT PRIMARY KEY,
  school_id INTEGER NOT NULL REFERENCES roster_schools (id));
CREATE INDEX school_aliases_school_id ON school_aliases (school_id);
)sql";

// Version 7: an account for each person of the team, with a role and, for a district viewer, the
// districts it sees. The administrator's password becomes the account "admin"'s. `generation` is
// raised by every change that ends the account's sessions.
constexpr std::string_view kSqliteVersion7 = R"sql(
CREATE TABLE accounts (name TEXT PRIMARY KEY, display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('administrator', 'viewer')),
  disabled INTEGER NOT NULL CHECK (disabled IN (0, 1)), generation INTEGER NOT NULL,
  must_change_password INTEGER NOT NULL CHECK (must_change_password IN (0, 1)));
CREATE TABLE account_districts (account TEXT NOT NULL REFERENCES accounts (name),
  district TEXT NOT NULL, PRIMARY KEY (account, district));
INSERT INTO accounts (name, display_name, password_hash, role, disabled, generation,
  must_change_password) SELECT 'admin', 'admin', value, 'administrator', 0, 1, 0
  FROM admin_settings WHERE name = 'admin_password_hash';
DELETE FROM admin_settings WHERE name = 'admin_password_hash';
)sql";

// Version 8: the audit trail, who changed what, from where and when. A row with a group_key is a
// count of like events (failed logins of one name and network in one minute), raised in place.
constexpr std::string_view kSqliteVersion8 = R"sql(
CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL,
  actor TEXT NOT NULL, address TEXT NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL,
  times INTEGER NOT NULL, group_key TEXT UNIQUE);
CREATE INDEX audit_log_logged_at ON audit_log (logged_at);
CREATE INDEX audit_log_actor ON audit_log (actor, id);
CREATE INDEX audit_log_kind ON audit_log (kind, id);
)sql";

constexpr std::array kSqliteMigrations = {kSqliteVersion1, kSqliteVersion2, kSqliteVersion3,
                                          kSqliteVersion4, kSqliteVersion5, kSqliteVersion6,
                                          kSqliteVersion7, kSqliteVersion8};
static_assert(kSqliteMigrations.size() == kSchemaVersion, "one step a schema version");

class SqliteDialect final : public SqlDialect {
 public:
  std::string param(std::size_t /*n*/, SqlType /*type*/) const override { return "?"; }
  std::string timeText(const std::string& column) const override { return column; }
  // A text that is not a time counts in the first quarter hour, and only the whole seconds are
  // read: SQLite rounds a fraction to milliseconds, which would carry 23:59:59.9999 into the next
  // quarter hour.
  std::string quarterOf(const std::string& receivedAt) const override {
    return "COALESCE(CAST(strftime('%s', substr(" + receivedAt + ", 1, 19)) AS INTEGER) / " +
           std::to_string(kQuarterSeconds) + ", 0)";
  }
  std::string_view findText() const override { return "instr"; }
  std::string isSet(std::string_view column) const override { return std::string(column) + " = 1"; }
  std::string_view unset() const override { return "0"; }
  std::string inIndexed(const std::string& column, const std::string& subquery) const override {
    return column + " IN (" + subquery + ")";
  }
  // A unary plus makes the column an expression, which keeps the planner off its index.
  std::string inEachRow(const std::string& column, const std::string& subquery) const override {
    return "+" + column + " IN (" + subquery + ")";
  }
  bool picksPagePathByCount() const override { return false; }
  std::string namesWithLatestReport(const std::string& /*columns*/) const override {
    return " FROM school_stats c JOIN reports r ON r.id = c.last_id";
  }
  // BEGIN IMMEDIATE already holds the database.
  std::string_view retentionLock() const override { return ""; }

  std::span<const std::string_view> migrations() const override { return kSqliteMigrations; }
  std::string_view versionsTable() const override {
    return "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
           "applied_at TEXT NOT NULL)";
  }
  std::string_view upgradeLock() const override { return ""; }
  // Appended, not "'" + ...: GCC 12's -Wrestrict misfires on that once inlined.
  std::string appliedNow() const override {
    std::string quoted = "'";
    quoted += utcTimestampNow();
    quoted += "'";
    return quoted;
  }
};

}  // namespace

const SqlDialect& sqliteDialect() {
  static const SqliteDialect dialect;
  return dialect;
}

}  // namespace netcheck
