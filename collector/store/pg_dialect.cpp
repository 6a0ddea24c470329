// PostgreSQL's side of the SQL that differs between the databases, and its schema steps.
// PostgreSQL keeps times as timestamps and flags as booleans, is told each parameter's type, and
// is shared by several collector instances, which advisory locks queue where they must not overlap.

#include <array>
#include <string>
#include <string_view>

#include "collector/store/schema.h"
#include "collector/store/sql_dialect.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

// Version 1: the reports, each with the record's fields, the raw body as it came, and the flags.
constexpr std::string_view kPostgresVersion1 = R"sql(
CREATE TABLE reports (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  received_at TIMESTAMPTZ NOT NULL, source_ip TEXT NOT NULL, user_agent TEXT NOT NULL,
  school TEXT NOT NULL, local_ip TEXT NOT NULL, public_ip TEXT NOT NULL,
  configured_dns TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL,
  outbound_if TEXT NOT NULL, c4_result TEXT NOT NULL, raw_body TEXT NOT NULL,
  dns_carriers TEXT NOT NULL, exit_carrier TEXT NOT NULL, probe_failed BOOLEAN NOT NULL,
  no_dns BOOLEAN NOT NULL, public_ip_missing BOOLEAN NOT NULL,
  public_ip_mismatch BOOLEAN NOT NULL, private_dns_only BOOLEAN NOT NULL,
  routes_missing BOOLEAN NOT NULL, dns_carrier_mismatch BOOLEAN NOT NULL);
CREATE INDEX reports_received_at ON reports (received_at);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_source_ip ON reports (source_ip);
)sql";

// Version 2: the dashboard's settings, such as the administrator's password hash.
constexpr std::string_view kPostgresVersion2 = R"sql(
CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// Version 3: the wide columns move to report_details; counts per school, carrier value and UTC
// day, and the totals, are kept by a trigger in the inserting transaction, so that no page counts
// the reports table; every flag has an index.
constexpr std::string_view kPostgresVersion3 = R"sql(
CREATE TABLE report_details (report_id BIGINT PRIMARY KEY REFERENCES reports (id),
  raw_body TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) SELECT id, raw_body,
  interfaces_info, routes FROM reports;
ALTER TABLE reports DROP COLUMN raw_body;
ALTER TABLE reports DROP COLUMN interfaces_info;
ALTER TABLE reports DROP COLUMN routes;
CREATE INDEX reports_probe_failed ON reports (id) WHERE probe_failed;
CREATE INDEX reports_no_dns ON reports (id) WHERE no_dns;
CREATE INDEX reports_public_ip_missing ON reports (id) WHERE public_ip_missing;
CREATE INDEX reports_public_ip_mismatch ON reports (id) WHERE public_ip_mismatch;
CREATE INDEX reports_private_dns_only ON reports (id) WHERE private_dns_only;
CREATE INDEX reports_routes_missing ON reports (id) WHERE routes_missing;
CREATE INDEX reports_dns_carrier_mismatch ON reports (id) WHERE dns_carrier_mismatch;
CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports BIGINT NOT NULL,
  probe_failed BIGINT NOT NULL, no_dns BIGINT NOT NULL, public_ip_missing BIGINT NOT NULL,
  public_ip_mismatch BIGINT NOT NULL, private_dns_only BIGINT NOT NULL,
  routes_missing BIGINT NOT NULL, dns_carrier_mismatch BIGINT NOT NULL);
INSERT INTO report_totals SELECT 1, COUNT(*), COUNT(*) FILTER (WHERE probe_failed),
  COUNT(*) FILTER (WHERE no_dns), COUNT(*) FILTER (WHERE public_ip_missing),
  COUNT(*) FILTER (WHERE public_ip_mismatch), COUNT(*) FILTER (WHERE private_dns_only),
  COUNT(*) FILTER (WHERE routes_missing),
  COUNT(*) FILTER (WHERE dns_carrier_mismatch) FROM reports;
CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports BIGINT NOT NULL,
  first_at TIMESTAMPTZ NOT NULL, last_id BIGINT NOT NULL);
INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at),
  MAX(id) FROM reports GROUP BY school;
CREATE INDEX school_stats_last_id ON school_stats (last_id);
CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports BIGINT NOT NULL);
INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY dns_carriers;
CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports BIGINT NOT NULL);
INSERT INTO day_stats SELECT to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS d,
  COUNT(*) FROM reports GROUP BY d;
CREATE INDEX reports_dns_carriers ON reports (dns_carriers);
CREATE OR REPLACE FUNCTION reports_summaries() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN
  UPDATE report_totals AS t SET reports = t.reports + 1,
  probe_failed = t.probe_failed + NEW.probe_failed::int, no_dns = t.no_dns + NEW.no_dns::int,
  public_ip_missing = t.public_ip_missing + NEW.public_ip_missing::int,
  public_ip_mismatch = t.public_ip_mismatch + NEW.public_ip_mismatch::int,
  private_dns_only = t.private_dns_only + NEW.private_dns_only::int,
  routes_missing = t.routes_missing + NEW.routes_missing::int,
  dns_carrier_mismatch = t.dns_carrier_mismatch + NEW.dns_carrier_mismatch::int WHERE t.id = 1;
INSERT INTO school_stats AS s (school, reports, first_at, last_id) VALUES (NEW.school, 1,
  NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = s.reports + 1,
  first_at = LEAST(s.first_at, EXCLUDED.first_at), last_id = GREATEST(s.last_id,
  EXCLUDED.last_id);
INSERT INTO carrier_stats AS c (dns_carriers, reports) VALUES (NEW.dns_carriers,
  1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = c.reports + 1;
INSERT INTO day_stats AS d (day, reports) VALUES (to_char(NEW.received_at AT TIME ZONE 'UTC',
  'YYYY-MM-DD'), 1) ON CONFLICT (day) DO UPDATE SET reports = d.reports + 1;
RETURN NULL;
 END $body$;
CREATE TRIGGER reports_summaries AFTER INSERT ON reports FOR EACH ROW EXECUTE FUNCTION
  reports_summaries();
)sql";

// Version 4: counts per quarter hour (UTC) instead of per UTC day, so that the dashboard can count
// the days of whichever zone it shows.
constexpr std::string_view kPostgresVersion4 = R"sql(
CREATE TABLE quarter_stats (quarter BIGINT PRIMARY KEY, reports BIGINT NOT NULL);
INSERT INTO quarter_stats SELECT floor(extract(epoch FROM received_at) / 900)::bigint AS q,
  COUNT(*) FROM reports GROUP BY q;
CREATE OR REPLACE FUNCTION reports_summaries() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN
  UPDATE report_totals AS t SET reports = t.reports + 1,
  probe_failed = t.probe_failed + NEW.probe_failed::int, no_dns = t.no_dns + NEW.no_dns::int,
  public_ip_missing = t.public_ip_missing + NEW.public_ip_missing::int,
  public_ip_mismatch = t.public_ip_mismatch + NEW.public_ip_mismatch::int,
  private_dns_only = t.private_dns_only + NEW.private_dns_only::int,
  routes_missing = t.routes_missing + NEW.routes_missing::int,
  dns_carrier_mismatch = t.dns_carrier_mismatch + NEW.dns_carrier_mismatch::int WHERE t.id = 1;
INSERT INTO school_stats AS s (school, reports, first_at, last_id) VALUES (NEW.school, 1,
  NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = s.reports + 1,
  first_at = LEAST(s.first_at, EXCLUDED.first_at), last_id = GREATEST(s.last_id,
  EXCLUDED.last_id);
INSERT INTO carrier_stats AS c (dns_carriers, reports) VALUES (NEW.dns_carriers,
  1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = c.reports + 1;
INSERT INTO quarter_stats AS q (quarter,
  reports) VALUES (floor(extract(epoch FROM NEW.received_at) / 900)::bigint,
  1) ON CONFLICT (quarter) DO UPDATE SET reports = q.reports + 1;
RETURN NULL;
 END $body$;
DROP TABLE day_stats;
)sql";

// Version 5: each report stored once: the record's fields give the body back.
constexpr std::string_view kPostgresVersion5 = R"sql(
ALTER TABLE report_details DROP COLUMN raw_body;
)sql";

// Version 6: the roster, the schools that a campaign expects to report, each once per name and
// district; and the administrator's assignments of reported names to roster schools.
constexpr std::string_view kPostgresVersion6 = R"sql(
CREATE TABLE roster_schools (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT NOT NULL, district TEXT NOT NULL, code TEXT NOT NULL, UNIQUE (name, district));
CREATE TABLE school_aliases (name_key TEXT PRIMARY KEY,
  school_id BIGINT NOT NULL REFERENCES roster_schools (id));
CREATE INDEX school_aliases_school_id ON school_aliases (school_id);
)sql";

// Version 7: an account for each person of the team, with a role and, for a district viewer, the
// districts it sees. The administrator's password becomes the account "admin"'s. `generation` is
// raised by every change that ends the account's sessions.
constexpr std::string_view kPostgresVersion7 = R"sql(
CREATE TABLE accounts (name TEXT PRIMARY KEY, display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('administrator', 'viewer')),
  disabled BOOLEAN NOT NULL, generation BIGINT NOT NULL, must_change_password BOOLEAN NOT NULL);
CREATE TABLE account_districts (account TEXT NOT NULL REFERENCES accounts (name),
  district TEXT NOT NULL, PRIMARY KEY (account, district));
INSERT INTO accounts (name, display_name, password_hash, role, disabled, generation,
  must_change_password) SELECT 'admin', 'admin', value, 'administrator', FALSE, 1, FALSE
  FROM admin_settings WHERE name = 'admin_password_hash';
DELETE FROM admin_settings WHERE name = 'admin_password_hash';
)sql";

// Version 8: the audit trail, who changed what, from where and when. A row with a group_key is a
// count of like events (failed logins of one name and network in one minute), raised in place.
constexpr std::string_view kPostgresVersion8 = R"sql(
CREATE TABLE audit_log (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  logged_at TIMESTAMPTZ NOT NULL, actor TEXT NOT NULL, address TEXT NOT NULL, kind TEXT NOT NULL,
  detail TEXT NOT NULL, times BIGINT NOT NULL, group_key TEXT UNIQUE);
CREATE INDEX audit_log_logged_at ON audit_log (logged_at);
CREATE INDEX audit_log_actor ON audit_log (actor, id);
CREATE INDEX audit_log_kind ON audit_log (kind, id);
)sql";

constexpr std::array kPostgresMigrations = {kPostgresVersion1, kPostgresVersion2, kPostgresVersion3,
                                            kPostgresVersion4, kPostgresVersion5, kPostgresVersion6,
                                            kPostgresVersion7, kPostgresVersion8};
static_assert(kPostgresMigrations.size() == kSchemaVersion, "one step a schema version");

class PostgresDialect final : public SqlDialect {
 public:
  std::string param(std::size_t n, SqlType type) const override {
    // Appended, not "$" + ...: GCC 12's -Wrestrict misfires on that once inlined.
    std::string out = "$";
    out += std::to_string(n);
    switch (type) {
      case SqlType::kNumber:
        return out + "::bigint";
      case SqlType::kText:
        return out + "::text";
      case SqlType::kInstant:
        return out + "::timestamptz";
    }
    return out;
  }
  std::string timeText(const std::string& column) const override {
    return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
  }
  std::string quarterOf(const std::string& receivedAt) const override {
    return "floor(extract(epoch FROM " + receivedAt + ") / " + std::to_string(kQuarterSeconds) +
           ")::bigint";
  }
  std::string_view findText() const override { return "strpos"; }
  std::string isSet(std::string_view column) const override { return std::string(column); }
  std::string_view unset() const override { return "FALSE"; }
  // The values as one array, which PostgreSQL plans as a few index lookups rather than a walk of
  // the whole table in id order.
  std::string inIndexed(const std::string& column, const std::string& subquery) const override {
    return column + " = ANY(ARRAY(" + subquery + "))";
  }
  // `|| ''` makes the column an expression, which keeps the planner off its index; IS TRUE keeps
  // the test a subquery whose values are hashed once, rather than a join that looks each report's
  // value up in the index of the summary table (three times slower at 2,000,000 reports).
  std::string inEachRow(const std::string& column, const std::string& subquery) const override {
    return "((" + column + " || '') IN (" + subquery + ")) IS TRUE";
  }
  bool picksPagePathByCount() const override { return true; }
  // A join would be planned as a hash join over a scan of every report (0.9 s at 2,000,000
  // reports); fetching each name's latest report by its id takes a sixth of that, and OFFSET 0
  // keeps the subquery from being turned back into that join.
  std::string namesWithLatestReport(const std::string& columns) const override {
    return " FROM school_stats c CROSS JOIN LATERAL (SELECT " + columns +
           " FROM reports WHERE id = c.last_id OFFSET 0) r";
  }
  // Any 64-bit constant of ours, apart from the upgrade's lock.
  std::string_view retentionLock() const override {
    return "SELECT pg_advisory_xact_lock(7301964530112345602)";
  }

  std::span<const std::string_view> migrations() const override { return kPostgresMigrations; }
  std::string_view versionsTable() const override {
    return "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
           "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())";
  }
  // An upgrade may build an index over many rows, or wait for another instance's upgrade: the
  // writer's statement limit does not apply to it. The advisory lock (any 64-bit constant of ours)
  // lets one instance upgrade while the others wait and then find it done.
  std::string_view upgradeLock() const override {
    return "SET LOCAL statement_timeout = 0;SELECT pg_advisory_xact_lock(7301964530112345601)";
  }
  std::string appliedNow() const override { return "now()"; }
};

}  // namespace

const SqlDialect& postgresDialect() {
  static const PostgresDialect dialect;
  return dialect;
}

}  // namespace netcheck
