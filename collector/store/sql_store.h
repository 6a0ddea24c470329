#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector/store/columns.h"
#include "collector/store/store.h"

namespace netcheck {

// The SQL store: what the collector reads and writes, written once over the side of it that each
// database gives (SqlDatabase): its connection, its binding, its batch insert and its dialect, the
// few SQL pieces that differ (sql_dialect.h).

// A bound parameter: a text, or a whole number.
using SqlValue = std::variant<std::string, std::int64_t>;

// One row of a result, its columns counted from 0.
class SqlRow {
 public:
  virtual ~SqlRow() = default;
  virtual std::string text(int column) const = 0;
  virtual std::int64_t number(int column) const = 0;
  virtual bool flag(int column) const = 0;
};
using SqlRowHandler = std::function<void(const SqlRow&)>;
// The handler of a statement whose rows, if any, are not read.
inline void ignoreRows(const SqlRow&) {}

// The one row decoder: a row selected with reportSelectList, starting at column 0.
StoredReport readReport(const SqlRow& row);

// The columns of a row selected with reportSelectList.
inline constexpr int kReportColumns =
    static_cast<int>(1 + kReportTextColumns.size() + kReportFlagColumns.size());

// One database's side of the store. Calls come one at a time (the store serialises them).
class SqlDatabase {
 public:
  virtual ~SqlDatabase() = default;
  virtual const SqlDialect& dialect() const = 0;
  // Runs one statement with `params` bound in order, calling `onRow` for each row of its result.
  // False, with `error` set, when it fails.
  virtual bool query(const std::string& sql, std::span<const SqlValue> params,
                     const SqlRowHandler& onRow, std::string& error) = 0;
  // Runs `sql`, one statement or several, without parameters or rows; false, with `error` set,
  // when one fails.
  virtual bool execute(std::string_view sql, std::string& error) = 0;
  // Store::insert: the rows in one transaction, their ids appended to `ids` in order.
  virtual bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
                      std::string& error) = 0;
  // Runs `body` as one transaction on this connection: committed when it returns true, rolled back
  // when it returns false (with its error) or when the commit fails. SQLite takes the write lock
  // as it begins, so that the transaction never waits for it halfway through. Inside it, a
  // PostgreSQL link that is lost fails the statement instead of connecting again, which would run
  // the rest outside the transaction.
  virtual bool transaction(const std::function<bool(std::string& error)>& body,
                           std::string& error) = 0;
  // The rows of a query selected with reportSelectList, read on a connection of their own.
  virtual std::unique_ptr<ReportCursor> openCursor(const std::string& sql,
                                                   const std::vector<std::string>& params,
                                                   std::string& error) = 0;
  // Another connection to the same database, for a reader.
  virtual std::unique_ptr<SqlDatabase> openReader(std::string& error) = 0;

  // Called by migrateSchema in the upgrade's transaction before its first step, when the database
  // has a version (`from`) to upgrade from: the database may keep a copy of itself as it is.
  // False, with `error` set, stops the upgrade.
  virtual bool keepCopyBeforeUpgrade(int /*from*/, std::string& /*error*/) { return true; }
  // Called by migrateSchema once that upgrade was committed or undone.
  virtual void upgradeEnded(int /*from*/, int /*to*/, bool /*committed*/) {}
};

// The Store over one database's connection.
std::unique_ptr<Store> makeSqlStore(std::unique_ptr<SqlDatabase> database);

}  // namespace netcheck
