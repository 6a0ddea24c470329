#include "collector/store/sql_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "collector/store/reported_names_cache.h"
#include "collector/store/schema.h"
#include "collector/store/sql_accounts.h"
#include "collector/store/sql_audit.h"

namespace netcheck {
namespace {

class SqlStore final : public Store {
 public:
  explicit SqlStore(std::unique_ptr<SqlDatabase> database)
      : db_(std::move(database)), dialect_(db_->dialect()) {}

  bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    std::lock_guard lock(mutex_);
    ids.clear();
    if (db_->insert(rows, ids, error)) {
      return true;
    }
    ids.clear();  // a batch that failed has no ids
    return false;
  }

  bool listAfter(std::int64_t afterId, std::size_t limit, std::vector<StoredReport>& out,
                 std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    return query("SELECT " + reportSelectList(dialect_, true) + " FROM " + reportSource(true) +
                     " WHERE r.id > " + number(1) + " ORDER BY r.id LIMIT " + number(2),
                 {afterId, count(limit)}, error,
                 [&](const SqlRow& row) { out.push_back(readReport(row)); });
  }

  int schemaVersion() override {
    std::lock_guard lock(mutex_);
    std::string error;
    int version = 0;
    query(kSchemaVersionQuery, {}, error,
          [&](const SqlRow& row) { version = static_cast<int>(row.number(0)); });
    return version;
  }

  bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                   std::size_t limit, ReportPage& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    if (!scopeFits(filter, error)) {
      return false;
    }
    const auto condition = filterCondition(filter, beforeId, dialect_);
    std::vector<SqlValue> params(condition.params.begin(), condition.params.end());
    if (!query(countQuery(filter, beforeId, dialect_, condition), params, error,
               [&](const SqlRow& row) { out.total = row.number(0); })) {
      return false;
    }
    // PostgreSQL cannot tell how many reports the matching school names or carrier values hold,
    // and plans for a few: many (a part of a name such as "第3", a common carrier) then make it
    // fetch and sort every one of them for one page. The count tells, so the walk by id is
    // chosen here when it reads fewer rows: (offset + limit) rows of every all/total.
    std::int64_t all = 0;
    if (dialect_.picksPagePathByCount() &&
        (!filter.school.empty() || !filter.carrier.empty() || filter.withinSchools) &&
        out.total > 0 &&
        !query("SELECT reports FROM report_totals", {}, error,
               [&](const SqlRow& row) { all = row.number(0); })) {
      return false;
    }
    const auto walked = static_cast<double>(offset + limit) * static_cast<double>(all) /
                        static_cast<double>(std::max<std::int64_t>(out.total, 1));
    const bool walk = all > 0 && walked <= static_cast<double>(out.total);
    const auto page =
        walk ? filterCondition(filter, beforeId, dialect_, FilterPath::kNewestFirst) : condition;
    params.assign(page.params.begin(), page.params.end());
    params.emplace_back(count(limit));
    params.emplace_back(count(offset));
    return query(pageQuery(dialect_, page), params, error,
                 [&](const SqlRow& row) { out.rows.push_back(readReport(row)); });
  }

  bool getReport(std::int64_t id, StoredReport& out, bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    found = false;
    return query("SELECT " + reportSelectList(dialect_, true) + " FROM " + reportSource(true) +
                     " WHERE r.id = " + number(1),
                 {id}, error, [&](const SqlRow& row) {
                   out = readReport(row);
                   found = true;
                 });
  }

  bool summarize(ReportSummary& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    std::string sql = "SELECT reports, (SELECT COUNT(*) FROM school_stats)";
    for (auto column : kReportFlagColumns) {
      sql += ", " + std::string(column);
    }
    const auto readTotals = [&](const SqlRow& row) {
      out.reports = row.number(0);
      out.schools = row.number(1);
      for (std::size_t i = 0; i < out.perFlag.size(); ++i) {
        out.perFlag[i] = row.number(static_cast<int>(i) + 2);
      }
    };
    std::vector<CountedText> joined;
    const auto readCarrier = [&](const SqlRow& row) {
      joined.push_back({row.text(0), row.number(1)});
    };
    if (!query(sql + " FROM report_totals", {}, error, readTotals) ||
        !query("SELECT dns_carriers, reports FROM carrier_stats", {}, error, readCarrier)) {
      return false;
    }
    out.perCarrier = countCarriers(joined);
    return query("SELECT quarter, reports FROM quarter_stats ORDER BY quarter DESC LIMIT " +
                     std::to_string(kSummaryQuarters),
                 {}, error, [&](const SqlRow& row) {
                   out.perQuarter.push_back({row.number(0), row.number(1)});
                 });
  }

  bool latestPerSchool(std::size_t offset, std::size_t limit, std::vector<SchoolLatest>& out,
                       std::int64_t& total, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    if (!query("SELECT COUNT(*) FROM school_stats", {}, error,
               [&](const SqlRow& row) { total = row.number(0); })) {
      return false;
    }
    return query("SELECT " + reportSelectList(dialect_, false) + ", c.reports, " +
                     dialect_.timeText("c.first_at") +
                     " FROM school_stats c JOIN reports r ON r.id = c.last_id ORDER BY c.last_id "
                     "DESC LIMIT " +
                     number(1) + " OFFSET " + number(2),
                 {count(limit), count(offset)}, error, [&](const SqlRow& row) {
                   out.push_back(
                       {readReport(row), row.number(kReportColumns), row.text(kReportColumns + 1)});
                 });
  }

  bool summarizeSchools(std::span<const std::string> names, ReportSummary& out,
                        std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    std::vector<SqlValue> params;
    const std::string within = nameMarks(names, params, error);
    if (within.empty()) {
      return error.empty();
    }
    if (!query("SELECT COALESCE(SUM(reports), 0), COUNT(*) FROM school_stats WHERE school IN (" +
                   within + ")",
               params, error, [&](const SqlRow& row) {
                 out.reports = row.number(0);
                 out.schools = row.number(1);
               })) {
      return false;
    }
    if (out.reports == 0) {
      return true;
    }
    // One pass over the names' reports, through the school index, grouped by what the overview
    // shows: carrier value and quarter hour, with the flags summed in each group.
    std::string sql =
        "SELECT dns_carriers, " + dialect_.quarterOf("received_at") + " AS q, COUNT(*)";
    for (auto column : kReportFlagColumns) {
      sql += ", SUM(CASE WHEN " + dialect_.isSet(column) + " THEN 1 ELSE 0 END)";
    }
    sql += " FROM reports WHERE " + scopedReports(within) + " GROUP BY dns_carriers, q";
    std::map<std::string, std::int64_t> perJoined;
    std::map<std::int64_t, std::int64_t> perQuarter;
    if (!query(sql, params, error, [&](const SqlRow& row) {
          const std::int64_t reports = row.number(2);
          perJoined[row.text(0)] += reports;
          perQuarter[row.number(1)] += reports;
          for (std::size_t i = 0; i < out.perFlag.size(); ++i) {
            out.perFlag[i] += row.number(static_cast<int>(i) + 3);
          }
        })) {
      return false;
    }
    std::vector<CountedText> joined;
    for (const auto& [text, reports] : perJoined) {
      joined.push_back({text, reports});
    }
    out.perCarrier = countCarriers(joined);
    for (auto it = perQuarter.rbegin();
         it != perQuarter.rend() && out.perQuarter.size() < kSummaryQuarters; ++it) {
      out.perQuarter.push_back({it->first, it->second});
    }
    return true;
  }

  bool latestOfSchools(std::span<const std::string> names, std::size_t offset, std::size_t limit,
                       std::vector<SchoolLatest>& out, std::int64_t& total,
                       std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    total = 0;
    std::vector<SqlValue> params;
    const std::string within = nameMarks(names, params, error);
    if (within.empty()) {
      return error.empty();
    }
    if (!query("SELECT COUNT(*) FROM school_stats WHERE school IN (" + within + ")", params, error,
               [&](const SqlRow& row) { total = row.number(0); })) {
      return false;
    }
    const std::size_t n = params.size();
    params.emplace_back(count(limit));
    params.emplace_back(count(offset));
    return query("SELECT " + reportSelectList(dialect_, false) + ", c.reports, " +
                     dialect_.timeText("c.first_at") +
                     " FROM school_stats c JOIN reports r ON r.id = c.last_id WHERE c.school IN (" +
                     within + ") ORDER BY c.last_id DESC LIMIT " + number(n + 1) + " OFFSET " +
                     number(n + 2),
                 params, error, [&](const SqlRow& row) {
                   out.push_back(
                       {readReport(row), row.number(kReportColumns), row.text(kReportColumns + 1)});
                 });
  }

  bool carriers(std::vector<std::string>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    std::vector<CountedText> joined;
    if (!query("SELECT dns_carriers FROM carrier_stats", {}, error, [&](const SqlRow& row) {
          joined.push_back({row.text(0), 1});
        })) {
      return false;
    }
    out = carrierWords(joined);
    return true;
  }

  bool carriersOfSchools(std::span<const std::string> names, std::vector<std::string>& out,
                         std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    std::vector<SqlValue> params;
    const std::string within = nameMarks(names, params, error);
    if (within.empty()) {
      return error.empty();
    }
    std::vector<CountedText> joined;
    if (!query("SELECT DISTINCT dns_carriers FROM reports WHERE " + scopedReports(within), params,
               error, [&](const SqlRow& row) {
                 joined.push_back({row.text(0), 1});
               })) {
      return false;
    }
    out = carrierWords(joined);
    return true;
  }

  bool getSetting(const std::string& name, std::optional<std::string>& value,
                  std::string& error) override {
    std::lock_guard lock(mutex_);
    value.reset();
    return query("SELECT value FROM admin_settings WHERE name = " + text(1), {name}, error,
                 [&](const SqlRow& row) { value = row.text(0); });
  }

  bool putSettingIfAbsent(const std::string& name, const std::string& value, bool& stored,
                          std::string& error) override {
    std::lock_guard lock(mutex_);
    stored = false;
    return query("INSERT INTO admin_settings (name, value) VALUES (" + text(1) + ", " + text(2) +
                     ") ON CONFLICT (name) DO NOTHING RETURNING name",
                 {name, value}, error, [&](const SqlRow&) { stored = true; });
  }

  bool putSetting(const std::string& name, const std::string& value, std::string& error) override {
    std::lock_guard lock(mutex_);
    return query("INSERT INTO admin_settings (name, value) VALUES (" + text(1) + ", " + text(2) +
                     ") ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                 {name, value}, error, [](const SqlRow&) {});
  }

  // The new list is staged in a temporary table, a few hundred rows a statement, and the roster
  // brought to it by set-based statements: twenty thousand schools take a hundred statements, not
  // twenty thousand. A school is the same school while its name and district are.
  bool replaceRoster(std::vector<RosterSchool>& schools, std::string& error) override {
    std::lock_guard lock(mutex_);
    if (const auto* twice = listedTwice(schools)) {
      error = "the roster lists the school \"" + twice->name + "\" of \"" + twice->district +
              "\" twice";
      return false;
    }
    const std::string same = "i.name = s.name AND i.district = s.district";
    const std::string unlisted = "NOT EXISTS (SELECT 1 FROM roster_import i WHERE " + same + ")";
    // Codes of the schools kept, then the schools dropped (their aliases first), then the new
    // schools, numbered in the list's order.
    const std::string changes[] = {
        "UPDATE roster_schools AS s SET code = (SELECT i.code FROM roster_import i WHERE " + same +
            ") WHERE EXISTS (SELECT 1 FROM roster_import i WHERE " + same +
            " AND i.code <> s.code)",
        "DELETE FROM school_aliases WHERE school_id IN (SELECT s.id FROM roster_schools s WHERE " +
            unlisted + ")",
        "DELETE FROM roster_schools AS s WHERE " + unlisted,
        "INSERT INTO roster_schools (name, district, code) SELECT i.name, i.district, i.code FROM "
        "roster_import i WHERE NOT EXISTS (SELECT 1 FROM roster_schools s WHERE " +
            same + ") ORDER BY i.pos",
    };
    std::vector<std::int64_t> ids(schools.size(), 0);
    const auto readId = [&](const SqlRow& row) {
      const auto pos = row.number(0);
      if (pos >= 0 && static_cast<std::size_t>(pos) < ids.size()) {
        ids[static_cast<std::size_t>(pos)] = row.number(1);
      }
    };
    const auto work = [&](std::string& failure) {
      if (!query("CREATE TEMP TABLE roster_import (pos INTEGER NOT NULL, name TEXT NOT NULL, "
                 "district TEXT NOT NULL, code TEXT NOT NULL, UNIQUE (name, district))",
                 {}, failure, ignoreRows) ||
          !stageRoster(schools, failure)) {
        return false;
      }
      for (const auto& sql : changes) {
        if (!query(sql, {}, failure, ignoreRows)) {
          return false;
        }
      }
      return query("SELECT i.pos, s.id FROM roster_import i JOIN roster_schools s ON " + same, {},
                   failure, readId) &&
             query("DROP TABLE roster_import", {}, failure, ignoreRows) &&
             query(kNextRosterVersion, {}, failure, ignoreRows);
    };
    if (!db_->transaction(work, error)) {
      return false;
    }
    for (std::size_t i = 0; i < schools.size(); ++i) {
      schools[i].id = ids[i];
    }
    return true;
  }

  bool listRoster(std::vector<RosterSchool>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    if (!refreshRoster(error)) {
      return false;
    }
    out = roster_.schools;
    return true;
  }

  bool listAliases(std::vector<SchoolAlias>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    if (!refreshRoster(error)) {
      return false;
    }
    out = roster_.aliases;
    return true;
  }

  // The school is looked up in the same statement: no row is written, and none comes back, when
  // it is not on the roster.
  bool putAlias(const SchoolAlias& alias, std::string& error) override {
    std::lock_guard lock(mutex_);
    bool stored = false;
    const auto work = [&](std::string& failure) {
      if (!query("INSERT INTO school_aliases (name_key, school_id) SELECT " + text(1) +
                     ", id FROM roster_schools WHERE id = " + number(2) +
                     " ON CONFLICT (name_key) DO UPDATE SET school_id = excluded.school_id "
                     "RETURNING school_id",
                 {alias.nameKey, alias.schoolId}, failure, [&](const SqlRow&) { stored = true; })) {
        return false;
      }
      if (!stored) {
        failure = "no roster school has the id " + std::to_string(alias.schoolId);
        return false;
      }
      return query(kNextRosterVersion, {}, failure, ignoreRows);
    };
    return db_->transaction(work, error);
  }

  // The names held from the last call, brought up to date by the names whose latest report is
  // newer than every one held. Those are read in one statement with the count of reports, so that
  // both come from the same snapshot: when the names' counts do not add up to it, a name changed
  // without a newer report (retention removed some of its reports, or a report with a lower id
  // was committed late by another connection) and every name is read again. So is every name
  // when the last whole read is older than kNamesReadAgainAfter, which bounds how long a change
  // that the sum cannot see (two that cancel out) stays unseen. A whole read is kept as it is: its
  // sum is off only if the tables disagree with each other, and then each call reads whole again.
  bool reportedNames(ReportedNames& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<ReportedName> read;
    std::int64_t total = 0;
    if (namesReadAt_ && now - *namesReadAt_ < kNamesReadAgainAfter) {
      if (!readNames(names_.latestId(), read, total, error)) {
        forgetNames();
        out.reset();
        return false;
      }
      names_.merge(std::move(read));
      if (names_.reports() == total) {
        out = names_.names();
        return true;
      }
    }
    forgetNames();
    read.clear();
    if (!readNames(0, read, total, error)) {
      out.reset();
      return false;
    }
    names_.assign(std::move(read));
    namesReadAt_ = now;
    out = names_.names();
    return true;
  }

  // A few hundred names a query, each query taking its own newest `limit`; the newest `limit` of
  // them all are kept.
  bool reportsOfSchools(std::span<const std::string> names, std::size_t limit,
                        std::vector<StoredReport>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    std::vector<std::string> distinct(names.begin(), names.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::size_t first = 0; first < distinct.size() && limit > 0; first += kNamesPerQuery) {
      const std::size_t n = std::min(kNamesPerQuery, distinct.size() - first);
      std::vector<SqlValue> params;
      std::string marks;
      for (std::size_t i = 0; i < n; ++i) {
        params.emplace_back(distinct[first + i]);
        marks += (i == 0 ? "" : ", ") + text(i + 1);
      }
      params.emplace_back(count(limit));
      if (!query("SELECT " + reportSelectList(dialect_, false) + " FROM " + reportSource(false) +
                     " WHERE r.school IN (" + marks + ") ORDER BY r.id DESC LIMIT " + number(n + 1),
                 std::move(params), error,
                 [&](const SqlRow& row) { out.push_back(readReport(row)); })) {
        out.clear();
        return false;
      }
      std::sort(out.begin(), out.end(),
                [](const StoredReport& a, const StoredReport& b) { return a.id > b.id; });
      if (out.size() > limit) {
        out.resize(limit);
      }
    }
    return true;
  }

  // The batch is chosen, its details and then its reports deleted, and the summaries brought down
  // by what the DELETE returned, all in one transaction: only rows that this transaction removed
  // are uncounted. On PostgreSQL a transaction-level advisory lock also queues the batches of
  // several collector instances, so that two never pick the same rows and wait on each other.
  bool deleteReportsBefore(const std::string& cutoff, std::size_t limit, std::size_t& deleted,
                           std::string& error) override {
    std::lock_guard lock(mutex_);
    deleted = 0;
    if (limit == 0) {
      return true;
    }
    Removed removed;
    const auto work = [&](std::string& failure) {
      removed = {};
      if (const std::string queue(dialect_.retentionLock());
          !queue.empty() && !query(queue, {}, failure, ignoreRows)) {
        return false;
      }
      std::vector<std::int64_t> ids;
      if (!query("SELECT id FROM reports WHERE received_at < " + instant(1) +
                     " ORDER BY received_at LIMIT " + number(2),
                 {cutoff, count(limit)}, failure,
                 [&](const SqlRow& row) { ids.push_back(row.number(0)); })) {
        return false;
      }
      for (std::size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
        const std::size_t n = std::min(kIdsPerStatement, ids.size() - first);
        std::vector<SqlValue> params(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                     ids.begin() + static_cast<std::ptrdiff_t>(first + n));
        std::string marks;
        for (std::size_t i = 0; i < n; ++i) {
          marks += (i == 0 ? "" : ", ") + number(i + 1);
        }
        if (!query("DELETE FROM report_details WHERE report_id IN (" + marks + ")", params, failure,
                   ignoreRows) ||
            !query("DELETE FROM reports WHERE id IN (" + marks + ") RETURNING " + removedColumns(),
                   std::move(params), failure, [&](const SqlRow& row) { removed.add(row); })) {
          return false;
        }
      }
      return uncount(removed, failure);
    };
    if (!db_->transaction(work, error)) {
      return false;
    }
    deleted = static_cast<std::size_t>(removed.total);
    return true;
  }

  // On a connection of its own: it takes no turn on this one.
  std::unique_ptr<ReportCursor> openExport(const ReportFilter& filter,
                                           std::string& error) override {
    if (!scopeFits(filter, error)) {
      return nullptr;
    }
    const auto condition = filterCondition(filter, 0, dialect_);
    return db_->openCursor(exportQuery(dialect_, condition), condition.params, error);
  }

  bool getAccount(const std::string& name, std::optional<Account>& out,
                  std::string& error) override {
    std::lock_guard lock(mutex_);
    out.reset();
    std::vector<Account> found;
    if (!readAccountRows(*db_, name, found, error)) {
      return false;
    }
    if (!found.empty()) {
      out = std::move(found.front());
    }
    return true;
  }

  bool listAccounts(std::vector<Account>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return readAccountRows(*db_, std::nullopt, out, error);
  }

  bool addAccount(const Account& account, bool& added, std::string& error) override {
    std::lock_guard lock(mutex_);
    return insertAccountRow(*db_, account, added, error);
  }

  bool setAccountPassword(const std::string& name, const std::string& hash, bool mustChange,
                          bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    return storeAccountPassword(*db_, name, hash, mustChange, found, error);
  }

  bool disableAccount(const std::string& name, bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    return markAccountDisabled(*db_, name, found, error);
  }

  bool updateAccount(const Account& account, bool& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    return changeAccountRow(*db_, account, found, error);
  }

  bool recordAudit(const AuditEntry& entry, std::string& error) override {
    std::lock_guard lock(mutex_);
    return insertAuditEntry(*db_, entry, error);
  }

  bool countFailedLogin(const std::string& actor, const std::string& network, const std::string& at,
                        std::string& error) override {
    std::lock_guard lock(mutex_);
    return countFailedLoginEntry(*db_, actor, network, at, error);
  }

  bool findAudit(const AuditFilter& filter, std::int64_t beforeId, std::size_t offset,
                 std::size_t limit, AuditPage& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    return findAuditEntries(*db_, filter, beforeId, offset, limit, out, error);
  }

  bool deleteAuditBefore(const std::string& cutoff, std::size_t limit, std::size_t& deleted,
                         std::string& error) override {
    std::lock_guard lock(mutex_);
    return deleteAuditEntriesBefore(*db_, cutoff, limit, deleted, error);
  }

  std::unique_ptr<Store> openReader(std::string& error) override {
    auto reader = db_->openReader(error);
    return reader ? makeSqlStore(std::move(reader)) : nullptr;
  }

 private:
  bool query(const std::string& sql, std::vector<SqlValue> params, std::string& error,
             const SqlRowHandler& onRow) {
    return db_->query(sql, params, onRow, error);
  }

  // The mark of the n-th parameter, a whole number, a text or a time in received_at form.
  std::string number(std::size_t n) const { return dialect_.number(n); }
  std::string text(std::size_t n) const { return dialect_.text(n); }
  std::string instant(std::size_t n) const { return dialect_.instant(n); }
  static std::int64_t count(std::size_t n) { return static_cast<std::int64_t>(n); }

  // The roster's version: a number in admin_settings that every import and assignment raises in
  // its own transaction, on any connection or instance. The campaign pages read the roster and
  // its aliases on every request; while the version stays, they are served from memory.
  static constexpr const char* kNextRosterVersion =
      "INSERT INTO admin_settings (name, value) VALUES ('roster_version', '1') ON CONFLICT (name) "
      "DO UPDATE SET value = CAST(CAST(admin_settings.value AS INTEGER) + 1 AS TEXT)";
  struct RosterCopy {
    std::string version;  // empty: none read yet, or a database that has never had a roster
    std::vector<RosterSchool> schools;
    std::vector<SchoolAlias> aliases;
  };

  // Reads the roster and its aliases again unless the stored version is the one they were read
  // under. The version is read first, so that a change made meanwhile is read at the next call.
  bool refreshRoster(std::string& error) {
    std::string version;
    if (!query("SELECT value FROM admin_settings WHERE name = 'roster_version'", {}, error,
               [&](const SqlRow& row) { version = row.text(0); })) {
      return false;
    }
    if (!version.empty() && version == roster_.version) {
      return true;
    }
    RosterCopy fresh;
    fresh.version = std::move(version);
    if (!query("SELECT id, name, district, code FROM roster_schools ORDER BY id", {}, error,
               [&](const SqlRow& row) {
                 fresh.schools.push_back({row.number(0), row.text(1), row.text(2), row.text(3)});
               }) ||
        !query("SELECT name_key, school_id FROM school_aliases ORDER BY name_key", {}, error,
               [&](const SqlRow& row) {
                 fresh.aliases.push_back({row.text(0), row.number(1)});
               })) {
      return false;
    }
    roster_ = std::move(fresh);
    return true;
  }

  // Reads into `names` the names whose latest report has an id above `afterId`, and the count of
  // all reports into `total`, in one statement: the count comes as a row of its own, marked by a
  // latest id of 0, which no report has.
  bool readNames(std::int64_t afterId, std::vector<ReportedName>& names, std::int64_t& total,
                 std::string& error) {
    std::string changed = "SELECT c.school, c.reports, " + dialect_.timeText("c.first_at") +
                          ", c.last_id, " + dialect_.timeText("r.received_at");
    std::string count = "SELECT '', reports, '', 0, ''";
    std::string latest = "received_at";
    for (auto column : kReportFlagColumns) {
      changed += ", r." + std::string(column);
      count += ", ";
      count += dialect_.unset();
      latest += ", " + std::string(column);
    }
    // Ordered by the cache rather than by the database, which would sort the formatted rows: at
    // tens of thousands of names PostgreSQL's sort spills to disk and takes longer than the join.
    changed += dialect_.namesWithLatestReport(latest);
    changed += " WHERE c.last_id > " + number(1);
    total = -1;  // no count read matches no sum
    return query(changed + " UNION ALL " + count + " FROM report_totals", {afterId}, error,
                 [&](const SqlRow& row) {
                   const auto latestId = row.number(3);
                   if (latestId == 0) {
                     total = row.number(1);
                     return;
                   }
                   ReportedName name{row.text(0), row.number(1), row.text(2),
                                     latestId,    row.text(4),   {}};
                   for (std::size_t i = 0; i < name.latestFlags.size(); ++i) {
                     name.latestFlags[i] = row.flag(static_cast<int>(i) + 5);
                   }
                   names.push_back(std::move(name));
                 });
  }

  void forgetNames() {
    names_.clear();
    namesReadAt_.reset();
  }

  // What one retention batch removed, gathered by the keys of the summary tables.
  struct RemovedSchool {
    std::int64_t reports = 0;
    std::string latestAt;       // the latest received_at removed
    std::int64_t latestId = 0;  // the highest id removed
  };
  struct Removed {
    std::int64_t total = 0;
    std::array<std::int64_t, kReportFlagColumns.size()> flags{};
    std::map<std::string, RemovedSchool> schools;
    std::map<std::string, std::int64_t> carriers;
    std::map<std::int64_t, std::int64_t> quarters;

    // A row of removedColumns().
    void add(const SqlRow& row) {
      ++total;
      auto& school = schools[row.text(1)];
      ++school.reports;
      school.latestAt = std::max(school.latestAt, row.text(2));
      school.latestId = std::max(school.latestId, row.number(0));
      ++carriers[row.text(3)];
      ++quarters[row.number(4)];
      for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] += row.flag(static_cast<int>(i) + 5) ? 1 : 0;
      }
    }
  };

  // What a deleted report gives back for its summaries: id, school, received_at (as text),
  // dns_carriers, its quarter hour, and the flags.
  std::string removedColumns() const {
    std::string columns = "id, school, " + dialect_.timeText("received_at") + ", dns_carriers, " +
                          dialect_.quarterOf("received_at");
    for (auto flag : kReportFlagColumns) {
      columns += ", " + std::string(flag);
    }
    return columns;
  }

  // Takes the removed reports off the summaries, the totals row first as the inserting trigger
  // does, so that a retention batch and a writer's batch never lock summary rows in opposite
  // orders. A school left without reports leaves school_stats; one whose first or latest report
  // went has it looked up again among the reports that stay. Counts that reach zero leave their
  // tables, so that the lists offer no carrier or quarter hour that no report has.
  bool uncount(const Removed& removed, std::string& error) {
    if (removed.total == 0) {
      return true;
    }
    std::string totals = "UPDATE report_totals SET reports = reports - " + number(1);
    std::vector<SqlValue> params{removed.total};
    for (std::size_t i = 0; i < kReportFlagColumns.size(); ++i) {
      const std::string column(kReportFlagColumns[i]);
      totals += ", " + column + " = " + column + " - " + number(i + 2);
      params.emplace_back(removed.flags[i]);
    }
    if (!query(totals + " WHERE id = 1", std::move(params), error, ignoreRows)) {
      return false;
    }
    std::vector<std::vector<SqlValue>> schools;
    for (const auto& [name, gone] : removed.schools) {
      schools.push_back({name, gone.reports, gone.latestAt, gone.latestId});
    }
    const std::string same = "FROM g WHERE g.school = school_stats.school";
    // The school's first or latest report among those that stay.
    const auto recount = [](const std::string& pick) {
      return "(SELECT " + pick + " FROM reports r WHERE r.school = g.school)";
    };
    if (!eachChunk(schools, {SqlType::kText, SqlType::kNumber, SqlType::kInstant, SqlType::kNumber},
                   "g (school, gone, gone_at, gone_id)",
                   {"DELETE FROM school_stats WHERE EXISTS (SELECT 1 " + same +
                        " AND g.gone >= school_stats.reports)",
                    "UPDATE school_stats SET reports = school_stats.reports - g.gone, first_at = "
                    "CASE WHEN school_stats.first_at <= g.gone_at THEN COALESCE(" +
                        recount("MIN(r.received_at)") +
                        ", school_stats.first_at) ELSE school_stats.first_at END, last_id = CASE "
                        "WHEN school_stats.last_id <= g.gone_id THEN COALESCE(" +
                        recount("MAX(r.id)") +
                        ", school_stats.last_id) ELSE school_stats.last_id "
                        "END " +
                        same},
                   error)) {
      return false;
    }
    std::vector<std::vector<SqlValue>> carriers;
    for (const auto& [value, gone] : removed.carriers) {
      carriers.push_back({value, gone});
    }
    std::vector<std::vector<SqlValue>> quarters;
    for (const auto& [quarter, gone] : removed.quarters) {
      quarters.push_back({quarter, gone});
    }
    return lowerCounts("carrier_stats", "dns_carriers", SqlType::kText, carriers, error) &&
           lowerCounts("quarter_stats", "quarter", SqlType::kNumber, quarters, error);
  }

  // Lowers the count of each key of `rows` ({key, how many went}) in `table`, and removes the keys
  // left with none.
  bool lowerCounts(const std::string& table, const std::string& key, SqlType keyType,
                   const std::vector<std::vector<SqlValue>>& rows, std::string& error) {
    return eachChunk(
        rows, {keyType, SqlType::kNumber}, "g (k, gone)",
        {"UPDATE " + table + " SET reports = " + table +
             ".reports - g.gone FROM g WHERE g.k = " + table + "." + key,
         "DELETE FROM " + table + " WHERE reports <= 0 AND " + key + " IN (SELECT k FROM g)"},
        error);
  }

  // Runs each of `statements`, which read the rows as the table `g` named by `columns`, for a few
  // hundred rows at a time: the rows are given as a VALUES list of bound parameters of `types`.
  bool eachChunk(const std::vector<std::vector<SqlValue>>& rows, std::vector<SqlType> types,
                 const std::string& columns, const std::vector<std::string>& statements,
                 std::string& error) {
    const std::size_t perChunk = kValuesPerStatement / types.size();
    for (std::size_t first = 0; first < rows.size(); first += perChunk) {
      const std::size_t n = std::min(perChunk, rows.size() - first);
      std::vector<SqlValue> params;
      std::string values;
      for (std::size_t i = 0; i < n; ++i) {
        values += i == 0 ? "(" : ", (";
        for (std::size_t c = 0; c < types.size(); ++c) {
          params.push_back(rows[first + i][c]);
          values += (c == 0 ? "" : ", ") + dialect_.param(params.size(), types[c]);
        }
        values += ")";
      }
      for (const auto& statement : statements) {
        if (!query("WITH " + columns + " AS (VALUES " + values + ") " + statement, params, error,
                   ignoreRows)) {
          return false;
        }
      }
    }
    return true;
  }

  // The first school whose name and district come again later in the list, if any.
  static const RosterSchool* listedTwice(const std::vector<RosterSchool>& schools) {
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& school : schools) {
      if (!seen.emplace(school.name, school.district).second) {
        return &school;
      }
    }
    return nullptr;
  }

  // Fills roster_import with the schools and their places in the list.
  bool stageRoster(const std::vector<RosterSchool>& schools, std::string& error) {
    for (std::size_t first = 0; first < schools.size(); first += kRosterRowsPerInsert) {
      const std::size_t n = std::min(kRosterRowsPerInsert, schools.size() - first);
      std::vector<SqlValue> params;
      std::string rows;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& school = schools[first + i];
        const std::size_t mark = params.size();
        params.emplace_back(count(first + i));
        params.emplace_back(school.name);
        params.emplace_back(school.district);
        params.emplace_back(school.code);
        rows += std::string(i == 0 ? "" : ", ") + "(" + number(mark + 1) + ", " + text(mark + 2) +
                ", " + text(mark + 3) + ", " + text(mark + 4) + ")";
      }
      if (!query("INSERT INTO roster_import (pos, name, district, code) VALUES " + rows,
                 std::move(params), error, ignoreRows)) {
        return false;
      }
    }
    return true;
  }

  // The carrier words of the joined carrier values, the most common first, without the empty one.
  static std::vector<std::string> carrierWords(const std::vector<CountedText>& joined) {
    std::vector<std::string> words;
    for (const auto& counted : countCarriers(joined)) {
      if (!counted.text.empty()) {
        words.push_back(counted.text);
      }
    }
    return words;
  }

  // Whether the filter's scope fits in one statement; `error` says why not.
  static bool scopeFits(const ReportFilter& filter, std::string& error) {
    if (filter.withinSchools && filter.withinSchools->size() > kMaxScopeNames) {
      error = "a scope of more than " + std::to_string(kMaxScopeNames) + " school names";
      return false;
    }
    return true;
  }
  // The marks of `names` (distinct, as text parameters appended to `params`) for an IN list; empty
  // when there are none, and also when there are too many, with `error` set.
  std::string nameMarks(std::span<const std::string> names, std::vector<SqlValue>& params,
                        std::string& error) const {
    if (names.size() > kMaxScopeNames) {
      error = "a scope of more than " + std::to_string(kMaxScopeNames) + " school names";
      return {};
    }
    std::vector<std::string> distinct(names.begin(), names.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::string marks;
    for (auto& name : distinct) {
      params.emplace_back(std::move(name));
      marks += (marks.empty() ? "" : ", ") + text(params.size());
    }
    return marks;
  }

  // The reports of the names of `marks` (see nameMarks), found through the school index: a list of
  // a few thousand values as it is would make PostgreSQL read every report and test each against
  // the whole list.
  std::string scopedReports(const std::string& marks) const {
    return dialect_.inIndexed("school",
                              "SELECT school FROM school_stats WHERE school IN (" + marks + ")");
  }

  // Bound parameters per statement stay under 999, the most that older SQLite builds accept.
  static constexpr std::size_t kRosterRowsPerInsert = 200;
  static constexpr std::size_t kNamesPerQuery = 500;
  static constexpr std::size_t kIdsPerStatement = 500;
  // Parameters of one retention statement, under 999 as above.
  static constexpr std::size_t kValuesPerStatement = 800;

  // How long the reported names are brought up to date before they are read whole again.
  static constexpr std::chrono::seconds kNamesReadAgainAfter{60};

  std::mutex mutex_;
  std::unique_ptr<SqlDatabase> db_;
  const SqlDialect& dialect_;
  RosterCopy roster_;
  ReportedNamesCache names_;
  std::optional<std::chrono::steady_clock::time_point> namesReadAt_;  // of the last whole read
};

}  // namespace

StoredReport readReport(const SqlRow& row) {
  std::vector<std::string> texts;
  std::array<bool, kReportFlagColumns.size()> flags{};
  for (std::size_t i = 0; i < kReportTextColumns.size(); ++i) {
    texts.push_back(row.text(static_cast<int>(i) + 1));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    flags[i] = row.flag(static_cast<int>(1 + kReportTextColumns.size() + i));
  }
  return {row.number(0), reportFromColumns(texts, flags)};
}

std::unique_ptr<Store> makeSqlStore(std::unique_ptr<SqlDatabase> database) {
  return std::make_unique<SqlStore>(std::move(database));
}

}  // namespace netcheck
