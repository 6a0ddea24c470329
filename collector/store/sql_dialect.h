#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace netcheck {

// What a bound parameter holds, for a database that wants it said in the statement.
enum class SqlType { kNumber, kText, kInstant };

// The SQL that differs between the databases, and only that: the shared store writes every
// statement once and asks its database's dialect for these pieces. Each database keeps its own in
// its own file (sqlite_dialect.cpp, pg_dialect.cpp), its schema steps among them.
class SqlDialect {
 public:
  virtual ~SqlDialect() = default;

  // The mark of the n-th parameter (counting from 1), holding a value of `type`.
  virtual std::string param(std::size_t n, SqlType type) const = 0;
  std::string text(std::size_t n) const { return param(n, SqlType::kText); }
  std::string number(std::size_t n) const { return param(n, SqlType::kNumber); }
  // A time in received_at form.
  std::string instant(std::size_t n) const { return param(n, SqlType::kInstant); }
  // A stored time column as the ISO text that ReportRow::receivedAt holds ("YYYY-MM-DDTHH:MM:SS.
  // ffffffZ").
  virtual std::string timeText(const std::string& column) const = 0;
  // The quarter hour (UTC) of a received_at value, counted from the epoch, as quarter_stats counts
  // it (the schema's trigger computes the same).
  virtual std::string quarterOf(const std::string& receivedAt) const = 0;
  // The function that gives where `needle` starts in `haystack` (from 1), 0 when it is not there:
  // NAME(haystack, needle).
  virtual std::string_view findText() const = 0;
  // Tests a flag column.
  virtual std::string isSet(std::string_view column) const = 0;
  // A flag that is not set, as a value.
  virtual std::string_view unset() const = 0;
  // `column` among the values of `subquery`, looked up through the column's index.
  virtual std::string inIndexed(const std::string& column, const std::string& subquery) const = 0;
  // `column` among the values of `subquery`, tested on each row read rather than through the
  // column's index (the walk by id of a page, FilterPath::kNewestFirst).
  virtual std::string inEachRow(const std::string& column, const std::string& subquery) const = 0;
  // Whether a page of a school or carrier filter picks its way by the matching count (see
  // SqlStore::findReports): for a planner that cannot tell how many rows the values hold.
  virtual bool picksPagePathByCount() const = 0;
  // The FROM clause of every name's summary row (c) with its latest report (r), whose `columns`
  // the query reads.
  virtual std::string namesWithLatestReport(const std::string& columns) const = 0;
  // The statement that queues retention batches of every collector instance on the database, taken
  // in the batch's transaction; empty where a transaction already holds the database to itself.
  virtual std::string_view retentionLock() const = 0;

  // The schema, step N bringing a database from version N-1 to N (see schema.h): fixed text,
  // written once when the version was made and never changed since.
  virtual std::span<const std::string_view> migrations() const = 0;
  // Makes the table of applied versions when missing.
  virtual std::string_view versionsTable() const = 0;
  // Run first in the upgrade's transaction: what it needs to run alone and unhurried; may be empty.
  virtual std::string_view upgradeLock() const = 0;
  // The value of schema_migrations.applied_at for a version applied now.
  virtual std::string appliedNow() const = 0;
};

const SqlDialect& sqliteDialect();
const SqlDialect& postgresDialect();

}  // namespace netcheck
