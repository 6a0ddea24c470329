#include "collector/store/sql_store.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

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
    query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, error,
          [&](const SqlRow& row) { version = static_cast<int>(row.number(0)); });
    return version;
  }

  bool findReports(const ReportFilter& filter, std::int64_t beforeId, std::size_t offset,
                   std::size_t limit, ReportPage& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out = {};
    const auto condition = filterCondition(filter, beforeId, dialect_);
    std::vector<SqlValue> params(condition.params.begin(), condition.params.end());
    if (!query(countQuery(filter, beforeId, dialect_, condition), params, error,
               [&](const SqlRow& row) { out.total = row.number(0); })) {
      return false;
    }
    params.emplace_back(count(limit));
    params.emplace_back(count(offset));
    return query(pageQuery(dialect_, condition), params, error,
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
                     timeText(dialect_, "c.first_at") +
                     " FROM school_stats c JOIN reports r ON r.id = c.last_id ORDER BY c.last_id "
                     "DESC LIMIT " +
                     number(1) + " OFFSET " + number(2),
                 {count(limit), count(offset)}, error, [&](const SqlRow& row) {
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
    for (const auto& counted : countCarriers(joined)) {
      if (!counted.text.empty()) {
        out.push_back(counted.text);
      }
    }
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
                     ") ON CONFLICT (name) DO UPDATE SET value = " +
                     (dialect_ == SqlDialect::kPostgres ? "EXCLUDED" : "excluded") + ".value",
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
             query("DROP TABLE roster_import", {}, failure, ignoreRows);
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
    out.clear();
    return query("SELECT id, name, district, code FROM roster_schools ORDER BY id", {}, error,
                 [&](const SqlRow& row) {
                   out.push_back({row.number(0), row.text(1), row.text(2), row.text(3)});
                 });
  }

  bool listAliases(std::vector<SchoolAlias>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    return query("SELECT name_key, school_id FROM school_aliases ORDER BY name_key", {}, error,
                 [&](const SqlRow& row) {
                   out.push_back({row.text(0), row.number(1)});
                 });
  }

  // The school is looked up in the same statement: no row is written, and none comes back, when
  // it is not on the roster.
  bool putAlias(const SchoolAlias& alias, std::string& error) override {
    std::lock_guard lock(mutex_);
    bool stored = false;
    if (!query("INSERT INTO school_aliases (name_key, school_id) SELECT " + text(1) +
                   ", id FROM roster_schools WHERE id = " + number(2) +
                   " ON CONFLICT (name_key) DO UPDATE SET school_id = excluded.school_id "
                   "RETURNING school_id",
               {alias.nameKey, alias.schoolId}, error, [&](const SqlRow&) { stored = true; })) {
      return false;
    }
    if (!stored) {
      error = "no roster school has the id " + std::to_string(alias.schoolId);
    }
    return stored;
  }

  bool reportedNames(std::vector<ReportedName>& out, std::string& error) override {
    std::lock_guard lock(mutex_);
    out.clear();
    std::string sql = "SELECT c.school, c.reports, " + timeText(dialect_, "c.first_at") +
                      ", c.last_id, " + timeText(dialect_, "r.received_at");
    for (auto column : kReportFlagColumns) {
      sql += ", r." + std::string(column);
    }
    // Ordered here rather than by the database, which would sort the formatted rows: at tens of
    // thousands of names PostgreSQL's sort spills to disk and takes longer than the join.
    sql += " FROM school_stats c JOIN reports r ON r.id = c.last_id";
    if (!query(sql, {}, error, [&](const SqlRow& row) {
          ReportedName name{row.text(0),   row.number(1), row.text(2),
                            row.number(3), row.text(4),   {}};
          for (std::size_t i = 0; i < name.latestFlags.size(); ++i) {
            name.latestFlags[i] = row.flag(static_cast<int>(i) + 5);
          }
          out.push_back(std::move(name));
        })) {
      out.clear();
      return false;
    }
    std::sort(out.begin(), out.end(),
              [](const ReportedName& a, const ReportedName& b) { return a.latestId > b.latestId; });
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

  // RETENTION-PLACEHOLDER: replaced by the retention code.
  bool deleteReportsBefore(const std::string&, std::size_t, std::size_t&,
                           std::string& error) override {
    return unbuilt(error);
  }
  // RETENTION-PLACEHOLDER end
  static bool unbuilt(std::string& error) {
    error = "not available in this build";
    return false;
  }

  // On a connection of its own: it takes no turn on this one.
  std::unique_ptr<ReportCursor> openExport(const ReportFilter& filter,
                                           std::string& error) override {
    const auto condition = filterCondition(filter, 0, dialect_);
    return db_->openCursor(exportQuery(dialect_, condition), condition.params, error);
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

  // The mark of the n-th parameter, a whole number or a text.
  std::string number(std::size_t n) const {
    return sqlParam(dialect_, n) + (dialect_ == SqlDialect::kPostgres ? "::bigint" : "");
  }
  std::string text(std::size_t n) const {
    return sqlParam(dialect_, n) + (dialect_ == SqlDialect::kPostgres ? "::text" : "");
  }
  static std::int64_t count(std::size_t n) { return static_cast<std::int64_t>(n); }
  static void ignoreRows(const SqlRow&) {}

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

  // Bound parameters per statement stay under 999, the most that older SQLite builds accept.
  static constexpr std::size_t kRosterRowsPerInsert = 200;
  static constexpr std::size_t kNamesPerQuery = 500;

  std::mutex mutex_;
  std::unique_ptr<SqlDatabase> db_;
  SqlDialect dialect_;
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
