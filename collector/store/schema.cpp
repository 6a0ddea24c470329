#include "collector/store/schema.h"

#include "collector/store/columns.h"

namespace netcheck {
namespace {

std::string columnsDdl(SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::kPostgres;
  std::string ddl;
  for (auto name : kReportTextColumns) {
    ddl += ", " + std::string(name) + (pg && name == "received_at" ? " TIMESTAMPTZ" : " TEXT") +
           " NOT NULL";
  }
  // Version 1 kept the body as it came; version 5 drops it.
  ddl += ", " + std::string(kDroppedRawBodyColumn) + " TEXT NOT NULL";
  for (auto name : kReportFlagColumns) {
    const std::string column(name);
    ddl += ", " + column +
           (pg ? " BOOLEAN NOT NULL" : " INTEGER NOT NULL CHECK (" + column + " IN (0, 1))");
  }
  return ddl;
}

// PostgreSQL names the updated row's columns in an upsert through the table's alias.
std::string old(SqlDialect dialect, const char* alias, const std::string& column) {
  return dialect == SqlDialect::kPostgres ? alias + ("." + column) : column;
}

// The UTC day, "YYYY-MM-DD", of a received_at value.
std::string dayOf(SqlDialect dialect, const std::string& receivedAt) {
  return dialect == SqlDialect::kPostgres
             ? "to_char(" + receivedAt + " AT TIME ZONE 'UTC', 'YYYY-MM-DD')"
             : "substr(" + receivedAt + ", 1, 10)";
}

// Counts the new report (NEW) in `table`, under the `key` its `value` gives.
std::string countNew(SqlDialect dialect, const std::string& table, const char* alias,
                     const std::string& key, const std::string& value) {
  return "INSERT INTO " + table +
         (dialect == SqlDialect::kPostgres ? " AS " + std::string(alias) : "") + " (" + key +
         ", reports) VALUES (" + value + ", 1) ON CONFLICT (" + key +
         ") DO UPDATE SET reports = " + old(dialect, alias, "reports") + " + 1;";
}

// Schema version 3 but for the trigger that keeps its tables: the details move, each flag gets its
// index, and the totals and the counts per school, carrier value and UTC day are made and filled
// from the reports there are.
std::string summaryTablesSql(SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::kPostgres;
  const std::string count = pg ? " BIGINT NOT NULL" : " INTEGER NOT NULL";
  std::string sql = moveDetailColumnsSql(dialect);
  std::string totalsDdl;
  std::string totalsFill;
  for (auto flag : kReportFlagColumns) {
    const std::string name(flag);
    totalsDdl += ", " + name + count;
    totalsFill +=
        pg ? ", COUNT(*) FILTER (WHERE " + name + ")" : ", COALESCE(SUM(" + name + "), 0)";
    sql += "CREATE INDEX reports_" + name + " ON reports (id) WHERE " + name + (pg ? ";" : " = 1;");
  }
  const std::string day = dayOf(dialect, "received_at");
  return sql + "CREATE TABLE report_totals (id INTEGER PRIMARY KEY CHECK (id = 1), reports" +
         count + totalsDdl + ");INSERT INTO report_totals SELECT 1, COUNT(*)" + totalsFill +
         " FROM reports;CREATE TABLE school_stats (school TEXT PRIMARY KEY, reports" + count +
         ", first_at " + (pg ? "TIMESTAMPTZ" : "TEXT") + " NOT NULL, last_id" + count +
         ");INSERT INTO school_stats SELECT school, COUNT(*), MIN(received_at), MAX(id) FROM "
         "reports "
         "GROUP BY school;"
         "CREATE INDEX school_stats_last_id ON school_stats (last_id);"
         "CREATE TABLE carrier_stats (dns_carriers TEXT PRIMARY KEY, reports" +
         count +
         ");INSERT INTO carrier_stats SELECT dns_carriers, COUNT(*) FROM reports GROUP BY "
         "dns_carriers;CREATE TABLE day_stats (day TEXT PRIMARY KEY, reports" +
         count + ");INSERT INTO day_stats SELECT " + day +
         " AS d, COUNT(*) FROM reports GROUP BY d;"
         "CREATE INDEX reports_dns_carriers ON reports (dns_carriers);";
}

// The statements that keep the summary tables for each new report (NEW), ending with `perTime`,
// which counts it in the table of counts over time. The totals row comes first: concurrent inserts
// queue there, before touching other rows, so that two batches never lock summary rows in opposite
// orders.
std::string summaryStatements(SqlDialect dialect, const std::string& perTime) {
  const bool pg = dialect == SqlDialect::kPostgres;
  const std::string excluded = pg ? "EXCLUDED" : "excluded";
  std::string totalsAdd;
  for (auto flag : kReportFlagColumns) {
    const std::string name(flag);
    totalsAdd +=
        ", " + name + " = " + old(dialect, "t", name) + " + NEW." + name + (pg ? "::int" : "");
  }
  return std::string("UPDATE report_totals") + (pg ? " AS t" : "") +
         " SET reports = " + old(dialect, "t", "reports") + " + 1" + totalsAdd + " WHERE " +
         old(dialect, "t", "id") + " = 1;INSERT INTO school_stats" + (pg ? " AS s" : "") +
         " (school, reports, first_at, last_id) VALUES (NEW.school, 1, NEW.received_at, NEW.id) "
         "ON CONFLICT (school) DO UPDATE SET reports = " +
         old(dialect, "s", "reports") + " + 1, first_at = " + (pg ? "LEAST(" : "MIN(") +
         old(dialect, "s", "first_at") + ", " + excluded +
         ".first_at), last_id = " + (pg ? "GREATEST(" : "MAX(") + old(dialect, "s", "last_id") +
         ", " + excluded + ".last_id);INSERT INTO carrier_stats" + (pg ? " AS c" : "") +
         " (dns_carriers, reports) VALUES (NEW.dns_carriers, 1) ON CONFLICT (dns_carriers) DO "
         "UPDATE SET reports = " +
         old(dialect, "c", "reports") + " + 1;" + perTime;
}

// What runs those statements in the inserting transaction: SQLite's trigger, or the function
// behind PostgreSQL's trigger.
std::string keepSummaries(SqlDialect dialect, const std::string& perTime) {
  if (dialect == SqlDialect::kPostgres) {
    return "CREATE OR REPLACE FUNCTION reports_summaries() RETURNS trigger LANGUAGE plpgsql AS "
           "$body$ BEGIN " +
           summaryStatements(dialect, perTime) + "RETURN NULL; END $body$;";
  }
  return "CREATE TRIGGER reports_summaries AFTER INSERT ON reports BEGIN " +
         summaryStatements(dialect, perTime) + "END;";
}

// Version 3: the wide columns move to report_details; counts per school, carrier value and day, and
// the totals, are kept by a trigger in the inserting transaction, so that no page counts the
// reports table; every filter has an index.
std::string summariesMigration(SqlDialect dialect) {
  std::string sql = summaryTablesSql(dialect) +
                    keepSummaries(dialect, countNew(dialect, "day_stats", "d", "day",
                                                    dayOf(dialect, "NEW.received_at")));
  if (dialect == SqlDialect::kPostgres) {
    sql +=
        "CREATE TRIGGER reports_summaries AFTER INSERT ON reports FOR EACH ROW EXECUTE FUNCTION "
        "reports_summaries();";
  }
  return sql;
}

// Version 4: counts per quarter hour (UTC) instead of per UTC day, so that the dashboard can count
// the days of whichever zone it shows. PostgreSQL's trigger stays and its function is replaced;
// SQLite's trigger is made again.
std::string quarterHoursMigration(SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::kPostgres;
  const std::string count = pg ? " BIGINT" : " INTEGER";
  return std::string(pg ? "" : "DROP TRIGGER reports_summaries;DROP TABLE day_stats;") +
         "CREATE TABLE quarter_stats (quarter" + count + " PRIMARY KEY, reports" + count +
         " NOT NULL);INSERT INTO quarter_stats SELECT " + quarterOf(dialect, "received_at") +
         " AS q, COUNT(*) FROM reports GROUP BY q;" +
         keepSummaries(dialect, countNew(dialect, "quarter_stats", "q", "quarter",
                                         quarterOf(dialect, "NEW.received_at"))) +
         (pg ? "DROP TABLE day_stats;" : "");
}

// A table's own id: never given twice, even after the row with the highest one was deleted, since
// links and other rows name it.
std::string idColumn(SqlDialect dialect) {
  return dialect == SqlDialect::kPostgres ? "id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
                                          : "id INTEGER PRIMARY KEY AUTOINCREMENT";
}

// Version 6: the roster, the schools that a campaign expects to report, each once per name and
// district; and the administrator's assignments of reported names (as matching normalises them)
// to roster schools. The store removes a school's aliases before the school.
std::string rosterMigration(SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::kPostgres;
  return "CREATE TABLE roster_schools (" + idColumn(dialect) +
         ", name TEXT NOT NULL, district TEXT NOT NULL, code TEXT NOT NULL, UNIQUE (name, "
         "district));CREATE TABLE school_aliases (name_key TEXT PRIMARY KEY, school_id " +
         (pg ? "BIGINT" : "INTEGER") +
         " NOT NULL REFERENCES roster_schools (id));CREATE INDEX school_aliases_school_id ON "
         "school_aliases (school_id);";
}

}  // namespace

std::vector<std::string> schemaMigrations(SqlDialect dialect) {
  return {
      "CREATE TABLE reports (" + idColumn(dialect) + columnsDdl(dialect) +
          ");"
          "CREATE INDEX reports_received_at ON reports (received_at);"
          "CREATE INDEX reports_school ON reports (school);"
          "CREATE INDEX reports_source_ip ON reports (source_ip);",
      // The dashboard's settings, such as the administrator's password hash.
      "CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
      summariesMigration(dialect),
      quarterHoursMigration(dialect),
      // Each report stored once: the record's fields give the body back.
      "ALTER TABLE report_details DROP COLUMN " + std::string(kDroppedRawBodyColumn) + ";",
      rosterMigration(dialect),
  };
}

int latestSchemaVersion() {
  static const int latest = static_cast<int>(schemaMigrations(SqlDialect::kSqlite).size());
  return latest;
}

std::string newerSchemaMessage(int found) {
  return "the database has schema version " + std::to_string(found) + ", newer than version " +
         std::to_string(latestSchemaVersion()) +
         " that this collector knows; it was left untouched: run the newer collector, or restore "
         "the copy taken before its upgrade";
}

}  // namespace netcheck
