-- A database as the collector's schema version 8 left it (sqlite), with three
-- reports of two schools, a roster of two schools, an alias, two accounts and
-- an audit entry. Frozen: never regenerate it from newer code.
PRAGMA journal_mode=WAL;
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL, source_ip TEXT NOT NULL, user_agent TEXT NOT NULL, school TEXT NOT NULL, local_ip TEXT NOT NULL, public_ip TEXT NOT NULL, configured_dns TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL, outbound_if TEXT NOT NULL, c4_result TEXT NOT NULL, raw_body TEXT NOT NULL, dns_carriers TEXT NOT NULL, exit_carrier TEXT NOT NULL, probe_failed INTEGER NOT NULL CHECK (probe_failed IN (0, 1)), no_dns INTEGER NOT NULL CHECK (no_dns IN (0, 1)), public_ip_missing INTEGER NOT NULL CHECK (public_ip_missing IN (0, 1)), public_ip_mismatch INTEGER NOT NULL CHECK (public_ip_mismatch IN (0, 1)), private_dns_only INTEGER NOT NULL CHECK (private_dns_only IN (0, 1)), routes_missing INTEGER NOT NULL CHECK (routes_missing IN (0, 1)), dns_carrier_mismatch INTEGER NOT NULL CHECK (dns_carrier_mismatch IN (0, 1)));
CREATE INDEX reports_received_at ON reports (received_at);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_source_ip ON reports (source_ip);
INSERT INTO schema_migrations (version, applied_at) VALUES (1, '2024-01-01T00:00:00.000000Z');
CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO schema_migrations (version, applied_at) VALUES (2, '2024-02-01T00:00:00.000000Z');
CREATE TABLE report_details (report_id INTEGER PRIMARY KEY REFERENCES reports (id), raw_body TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) SELECT id, raw_body, interfaces_info, routes FROM reports;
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
CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports INTEGER NOT NULL, probe_failed INTEGER NOT NULL, no_dns INTEGER NOT NULL, public_ip_missing INTEGER NOT NULL, public_ip_mismatch INTEGER NOT NULL, private_dns_only INTEGER NOT NULL, routes_missing INTEGER NOT NULL, dns_carrier_mismatch INTEGER NOT NULL);
INSERT INTO report_totals SELECT 1, COUNT(*), COALESCE(SUM(probe_failed), 0), COALESCE(SUM(no_dns), 0), COALESCE(SUM(public_ip_missing), 0), COALESCE(SUM(public_ip_mismatch), 0), COALESCE(SUM(private_dns_only), 0), COALESCE(SUM(routes_missing), 0), COALESCE(SUM(dns_carrier_mismatch), 0) FROM reports;
CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports INTEGER NOT NULL, first_at TEXT NOT NULL, last_id INTEGER NOT NULL);
INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at), MAX(id) FROM reports GROUP BY school;
CREATE INDEX school_stats_last_id ON school_stats (last_id);
CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports INTEGER NOT NULL);
INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY dns_carriers;
CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports INTEGER NOT NULL);
INSERT INTO day_stats SELECT substr(received_at, 1, 10) AS d, COUNT(*) FROM reports GROUP BY d;
CREATE INDEX reports_dns_carriers ON reports (dns_carriers);
CREATE TRIGGER reports_summaries AFTER INSERT ON reports BEGIN UPDATE report_totals SET reports = reports + 1, probe_failed = probe_failed + NEW.probe_failed, no_dns = no_dns + NEW.no_dns, public_ip_missing = public_ip_missing + NEW.public_ip_missing, public_ip_mismatch = public_ip_mismatch + NEW.public_ip_mismatch, private_dns_only = private_dns_only + NEW.private_dns_only, routes_missing = routes_missing + NEW.routes_missing, dns_carrier_mismatch = dns_carrier_mismatch + NEW.dns_carrier_mismatch WHERE id = 1;
INSERT INTO school_stats (school, reports, first_at, last_id) VALUES (NEW.school, 1, NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = reports + 1, first_at = MIN(first_at, excluded.first_at), last_id = MAX(last_id, excluded.last_id);
INSERT INTO carrier_stats (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = reports + 1;
INSERT INTO day_stats (day, reports) VALUES (substr(NEW.received_at, 1, 10), 1) ON CONFLICT (day) DO UPDATE SET reports = reports + 1;
END;
INSERT INTO schema_migrations (version, applied_at) VALUES (3, '2024-03-01T00:00:00.000000Z');
DROP TRIGGER reports_summaries;
DROP TABLE day_stats;
CREATE TABLE quarter_stats (quarter INTEGER PRIMARY KEY, reports INTEGER NOT NULL);
INSERT INTO quarter_stats SELECT COALESCE(CAST(strftime('%s', substr(received_at, 1, 19)) AS INTEGER) / 900, 0) AS q, COUNT(*) FROM reports GROUP BY q;
CREATE TRIGGER reports_summaries AFTER INSERT ON reports BEGIN UPDATE report_totals SET reports = reports + 1, probe_failed = probe_failed + NEW.probe_failed, no_dns = no_dns + NEW.no_dns, public_ip_missing = public_ip_missing + NEW.public_ip_missing, public_ip_mismatch = public_ip_mismatch + NEW.public_ip_mismatch, private_dns_only = private_dns_only + NEW.private_dns_only, routes_missing = routes_missing + NEW.routes_missing, dns_carrier_mismatch = dns_carrier_mismatch + NEW.dns_carrier_mismatch WHERE id = 1;
INSERT INTO school_stats (school, reports, first_at, last_id) VALUES (NEW.school, 1, NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = reports + 1, first_at = MIN(first_at, excluded.first_at), last_id = MAX(last_id, excluded.last_id);
INSERT INTO carrier_stats (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = reports + 1;
INSERT INTO quarter_stats (quarter, reports) VALUES (COALESCE(CAST(strftime('%s', substr(NEW.received_at, 1, 19)) AS INTEGER) / 900, 0), 1) ON CONFLICT (quarter) DO UPDATE SET reports = reports + 1;
END;
INSERT INTO schema_migrations (version, applied_at) VALUES (4, '2024-04-01T00:00:00.000000Z');
INSERT INTO admin_settings (name, value) VALUES ('admin_password_hash', 'hash-v6');
INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, public_ip, configured_dns, outbound_if, c4_result, dns_carriers, exit_carrier, probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, routes_missing, dns_carrier_mismatch) VALUES ('2024-03-01T08:00:00.000000Z', '192.0.2.1', 'netcheck/0.1.0', '一中', '10.0.0.1', '192.0.2.1', '10.0.0.1', 'eth0', 'c4', '电信', '电信', 0, 0, 0, 0, 0, 0, 0);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) VALUES (1, '{"School":"一中","Routes":"routes1"}', 'if1', 'routes1');
INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, public_ip, configured_dns, outbound_if, c4_result, dns_carriers, exit_carrier, probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, routes_missing, dns_carrier_mismatch) VALUES ('2024-03-02T08:00:00.000000Z', '192.0.2.2', 'netcheck/0.1.0', '二中', '10.0.0.2', '192.0.2.2', '10.0.0.1', 'eth0', 'c4', '电信,联通', '电信', 1, 0, 0, 0, 0, 0, 0);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) VALUES (2, '{"School":"二中","Routes":"routes2"}', 'if2', 'routes2');
INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, public_ip, configured_dns, outbound_if, c4_result, dns_carriers, exit_carrier, probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, routes_missing, dns_carrier_mismatch) VALUES ('2024-03-03T08:00:00.000000Z', '192.0.2.3', 'netcheck/0.1.0', '一中', '10.0.0.3', '192.0.2.3', '10.0.0.1', 'eth0', 'c4', '', '电信', 0, 0, 0, 0, 0, 1, 0);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) VALUES (3, '{"School":"一中","Routes":"routes3"}', 'if3', 'routes3');
-- Version 5: each report stored once, its raw body dropped.
ALTER TABLE report_details DROP COLUMN raw_body;
INSERT INTO schema_migrations (version, applied_at) VALUES (5, '2024-05-01T00:00:00.000000Z');
-- Version 6: the roster and its aliases.
CREATE TABLE roster_schools (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, district TEXT NOT NULL, code TEXT NOT NULL, UNIQUE (name, district));
CREATE TABLE school_aliases (name_key TEXT PRIMARY KEY, school_id INTEGER NOT NULL REFERENCES roster_schools (id));
CREATE INDEX school_aliases_school_id ON school_aliases (school_id);
INSERT INTO schema_migrations (version, applied_at) VALUES (6, '2024-06-01T00:00:00.000000Z');
INSERT INTO roster_schools (name, district, code) VALUES ('一中', '东区', 'A001'), ('二中', '东区', ''), ('三中', '西区', 'C003');
INSERT INTO school_aliases (name_key, school_id) VALUES ('第一中学', 1), ('三中西校', 3);
-- A roster imported again without 三中: its alias goes with it, and its id is not given again.
DELETE FROM school_aliases WHERE school_id = 3;
DELETE FROM roster_schools WHERE id = 3;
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
INSERT INTO schema_migrations (version, applied_at) VALUES (7, '2024-07-01T00:00:00.000000Z');
INSERT INTO accounts (name, display_name, password_hash, role, disabled, generation, must_change_password) VALUES ('east', '东区老师', 'hash-east', 'viewer', 0, 3, 1);
INSERT INTO account_districts (account, district) VALUES ('east', '东区');
CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL,
  actor TEXT NOT NULL, address TEXT NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL,
  times INTEGER NOT NULL, group_key TEXT UNIQUE);
CREATE INDEX audit_log_logged_at ON audit_log (logged_at);
CREATE INDEX audit_log_actor ON audit_log (actor, id);
CREATE INDEX audit_log_kind ON audit_log (kind, id);
INSERT INTO schema_migrations (version, applied_at) VALUES (8, '2024-08-01T00:00:00.000000Z');
UPDATE accounts SET password_hash = 'hash-v8' WHERE name = 'admin';
INSERT INTO audit_log (logged_at, actor, address, kind, detail, times, group_key) VALUES ('2024-08-01T09:00:00.000000Z', 'admin', '192.0.2.10', 'login', '', 1, NULL);
