#include "collector/store/sql_store.h"

#include <mutex>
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

  bool putSetting(const std::string& name, const std::string& value,
                  std::string& error) override {
    std::lock_guard lock(mutex_);
    return query("INSERT INTO admin_settings (name, value) VALUES (" + text(1) + ", " + text(2) +
                     ") ON CONFLICT (name) DO UPDATE SET value = " +
                     (dialect_ == SqlDialect::kPostgres ? "EXCLUDED" : "excluded") + ".value",
                 {name, value}, error, [](const SqlRow&) {});
  }

  // ROSTER-PLACEHOLDER: replaced by the roster tables' code.
  bool replaceRoster(std::vector<RosterSchool>&, std::string& error) override {
    return unbuilt(error);
  }
  bool listRoster(std::vector<RosterSchool>&, std::string& error) override {
    return unbuilt(error);
  }
  bool listAliases(std::vector<SchoolAlias>&, std::string& error) override {
    return unbuilt(error);
  }
  bool putAlias(const SchoolAlias&, std::string& error) override { return unbuilt(error); }
  bool reportedNames(std::vector<ReportedName>&, std::string& error) override {
    return unbuilt(error);
  }
  bool reportsOfSchools(std::span<const std::string>, std::size_t, std::vector<StoredReport>&,
                        std::string& error) override {
    return unbuilt(error);
  }
  // ROSTER-PLACEHOLDER end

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
