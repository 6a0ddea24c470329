-- A database as the collector's schema version 8 left it (postgresql), with three
-- reports of two schools, a roster of two schools, an alias, two accounts and
-- an audit entry. Frozen: never regenerate it from newer code.
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT now());
CREATE TABLE reports (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, received_at TIMESTAMPTZ NOT NULL, source_ip TEXT NOT NULL, user_agent TEXT NOT NULL, school TEXT NOT NULL, local_ip TEXT NOT NULL, public_ip TEXT NOT NULL, configured_dns TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL, outbound_if TEXT NOT NULL, c4_result TEXT NOT NULL, raw_body TEXT NOT NULL, dns_carriers TEXT NOT NULL, exit_carrier TEXT NOT NULL, probe_failed BOOLEAN NOT NULL, no_dns BOOLEAN NOT NULL, public_ip_missing BOOLEAN NOT NULL, public_ip_mismatch BOOLEAN NOT NULL, private_dns_only BOOLEAN NOT NULL, routes_missing BOOLEAN NOT NULL, dns_carrier_mismatch BOOLEAN NOT NULL);
CREATE INDEX reports_received_at ON reports (received_at);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_source_ip ON reports (source_ip);
INSERT INTO schema_migrations (version, applied_at) VALUES (1, '2024-01-01T00:00:00.000000Z');
CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO schema_migrations (version, applied_at) VALUES (2, '2024-02-01T00:00:00.000000Z');
CREATE TABLE report_details (report_id BIGINT PRIMARY KEY REFERENCES reports (id), raw_body TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) SELECT id, raw_body, interfaces_info, routes FROM reports;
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
CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports BIGINT NOT NULL, probe_failed BIGINT NOT NULL, no_dns BIGINT NOT NULL, public_ip_missing BIGINT NOT NULL, public_ip_mismatch BIGINT NOT NULL, private_dns_only BIGINT NOT NULL, routes_missing BIGINT NOT NULL, dns_carrier_mismatch BIGINT NOT NULL);
INSERT INTO report_totals SELECT 1, COUNT(*), COUNT(*) FILTER (WHERE probe_failed), COUNT(*) FILTER (WHERE no_dns), COUNT(*) FILTER (WHERE public_ip_missing), COUNT(*) FILTER (WHERE public_ip_mismatch), COUNT(*) FILTER (WHERE private_dns_only), COUNT(*) FILTER (WHERE routes_missing), COUNT(*) FILTER (WHERE dns_carrier_mismatch) FROM reports;
CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports BIGINT NOT NULL, first_at TIMESTAMPTZ NOT NULL, last_id BIGINT NOT NULL);
INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at), MAX(id) FROM reports GROUP BY school;
CREATE INDEX school_stats_last_id ON school_stats (last_id);
CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports BIGINT NOT NULL);
INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY dns_carriers;
CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports BIGINT NOT NULL);
INSERT INTO day_stats SELECT to_char(received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS d, COUNT(*) FROM reports GROUP BY d;
CREATE INDEX reports_dns_carriers ON reports (dns_carriers);
CREATE OR REPLACE FUNCTION reports_summaries() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN UPDATE report_totals AS t SET reports = t.reports + 1, probe_failed = t.probe_failed + NEW.probe_failed::int, no_dns = t.no_dns + NEW.no_dns::int, public_ip_missing = t.public_ip_missing + NEW.public_ip_missing::int, public_ip_mismatch = t.public_ip_mismatch + NEW.public_ip_mismatch::int, private_dns_only = t.private_dns_only + NEW.private_dns_only::int, routes_missing = t.routes_missing + NEW.routes_missing::int, dns_carrier_mismatch = t.dns_carrier_mismatch + NEW.dns_carrier_mismatch::int WHERE t.id = 1;
INSERT INTO school_stats AS s (school, reports, first_at, last_id) VALUES (NEW.school, 1, NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = s.reports + 1, first_at = LEAST(s.first_at, EXCLUDED.first_at), last_id = GREATEST(s.last_id, EXCLUDED.last_id);
INSERT INTO carrier_stats AS c (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = c.reports + 1;
INSERT INTO day_stats AS d (day, reports) VALUES (to_char(NEW.received_at AT TIME ZONE 'UTC', 'YYYY-MM-DD'), 1) ON CONFLICT (day) DO UPDATE SET reports = d.reports + 1;
RETURN NULL;
 END $body$;
CREATE TRIGGER reports_summaries AFTER INSERT ON reports FOR EACH ROW EXECUTE FUNCTION reports_summaries();
INSERT INTO schema_migrations (version, applied_at) VALUES (3, '2024-03-01T00:00:00.000000Z');
CREATE TABLE quarter_stats (quarter BIGINT PRIMARY KEY, reports BIGINT NOT NULL);
INSERT INTO quarter_stats SELECT floor(extract(epoch FROM received_at) / 900)::bigint AS q, COUNT(*) FROM reports GROUP BY q;
CREATE OR REPLACE FUNCTION reports_summaries() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN UPDATE report_totals AS t SET reports = t.reports + 1, probe_failed = t.probe_failed + NEW.probe_failed::int, no_dns = t.no_dns + NEW.no_dns::int, public_ip_missing = t.public_ip_missing + NEW.public_ip_missing::int, public_ip_mismatch = t.public_ip_mismatch + NEW.public_ip_mismatch::int, private_dns_only = t.private_dns_only + NEW.private_dns_only::int, routes_missing = t.routes_missing + NEW.routes_missing::int, dns_carrier_mismatch = t.dns_carrier_mismatch + NEW.dns_carrier_mismatch::int WHERE t.id = 1;
INSERT INTO school_stats AS s (school, reports, first_at, last_id) VALUES (NEW.school, 1, NEW.received_at, NEW.id) ON CONFLICT (school) DO UPDATE SET reports = s.reports + 1, first_at = LEAST(s.first_at, EXCLUDED.first_at), last_id = GREATEST(s.last_id, EXCLUDED.last_id);
INSERT INTO carrier_stats AS c (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) ON CONFLICT (dns_carriers) DO UPDATE SET reports = c.reports + 1;
INSERT INTO quarter_stats AS q (quarter, reports) VALUES (floor(extract(epoch FROM NEW.received_at) / 900)::bigint, 1) ON CONFLICT (quarter) DO UPDATE SET reports = q.reports + 1;
RETURN NULL;
 END $body$;
DROP TABLE day_stats;
INSERT INTO schema_migrations (version, applied_at) VALUES (4, '2024-04-01T00:00:00.000000Z');
INSERT INTO admin_settings (name, value) VALUES ('admin_password_hash', 'hash-v6');
INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, public_ip, configured_dns, outbound_if, c4_result, dns_carriers, exit_carrier, probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, routes_missing, dns_carrier_mismatch) VALUES ('2024-03-01T08:00:00.000000Z', '192.0.2.1', 'netcheck/0.1.0', '一中', '10.0.0.1', '192.0.2.1', '10.0.0.1', 'eth0', 'c4', '电信', '电信', false, false, false, false, false, false, false);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) VALUES (1, '{"School":"一中","Routes":"routes1"}', 'if1', 'routes1');
INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, public_ip, configured_dns, outbound_if, c4_result, dns_carriers, exit_carrier, probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, routes_missing, dns_carrier_mismatch) VALUES ('2024-03-02T08:00:00.000000Z', '192.0.2.2', 'netcheck/0.1.0', '二中', '10.0.0.2', '192.0.2.2', '10.0.0.1', 'eth0', 'c4', '电信,联通', '电信', true, false, false, false, false, false, false);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) VALUES (2, '{"School":"二中","Routes":"routes2"}', 'if2', 'routes2');
INSERT INTO reports (received_at, source_ip, user_agent, school, local_ip, public_ip, configured_dns, outbound_if, c4_result, dns_carriers, exit_carrier, probe_failed, no_dns, public_ip_missing, public_ip_mismatch, private_dns_only, routes_missing, dns_carrier_mismatch) VALUES ('2024-03-03T08:00:00.000000Z', '192.0.2.3', 'netcheck/0.1.0', '一中', '10.0.0.3', '192.0.2.3', '10.0.0.1', 'eth0', 'c4', '', '电信', false, false, false, false, false, true, false);
INSERT INTO report_details (report_id, raw_body, interfaces_info, routes) VALUES (3, '{"School":"一中","Routes":"routes3"}', 'if3', 'routes3');
-- Version 5: each report stored once, its raw body dropped.
ALTER TABLE report_details DROP COLUMN raw_body;
INSERT INTO schema_migrations (version, applied_at) VALUES (5, '2024-05-01T00:00:00.000000Z');
-- Version 6: the roster and its aliases.
CREATE TABLE roster_schools (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name TEXT NOT NULL, district TEXT NOT NULL, code TEXT NOT NULL, UNIQUE (name, district));
CREATE TABLE school_aliases (name_key TEXT PRIMARY KEY, school_id BIGINT NOT NULL REFERENCES roster_schools (id));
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
  disabled BOOLEAN NOT NULL, generation BIGINT NOT NULL, must_change_password BOOLEAN NOT NULL);
CREATE TABLE account_districts (account TEXT NOT NULL REFERENCES accounts (name),
  district TEXT NOT NULL, PRIMARY KEY (account, district));
INSERT INTO accounts (name, display_name, password_hash, role, disabled, generation,
  must_change_password) SELECT 'admin', 'admin', value, 'administrator', FALSE, 1, FALSE
  FROM admin_settings WHERE name = 'admin_password_hash';
DELETE FROM admin_settings WHERE name = 'admin_password_hash';
INSERT INTO schema_migrations (version, applied_at) VALUES (7, '2024-07-01T00:00:00.000000Z');
INSERT INTO accounts (name, display_name, password_hash, role, disabled, generation, must_change_password) VALUES ('east', '东区老师', 'hash-east', 'viewer', FALSE, 3, TRUE);
INSERT INTO account_districts (account, district) VALUES ('east', '东区');
CREATE TABLE audit_log (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  logged_at TIMESTAMPTZ NOT NULL, actor TEXT NOT NULL, address TEXT NOT NULL, kind TEXT NOT NULL,
  detail TEXT NOT NULL, times BIGINT NOT NULL, group_key TEXT UNIQUE);
CREATE INDEX audit_log_logged_at ON audit_log (logged_at);
CREATE INDEX audit_log_actor ON audit_log (actor, id);
CREATE INDEX audit_log_kind ON audit_log (kind, id);
INSERT INTO schema_migrations (version, applied_at) VALUES (8, '2024-08-01T00:00:00.000000Z');
UPDATE accounts SET password_hash = 'hash-v8' WHERE name = 'admin';
INSERT INTO audit_log (logged_at, actor, address, kind, detail, times, group_key) VALUES ('2024-08-01T09:00:00.000000Z', 'admin', '192.0.2.10', 'login', '', 1, NULL);
