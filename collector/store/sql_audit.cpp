/*
 * Writes, counts, pages and prunes audit_log rows. Text fields are cut to valid UTF-8 of at most
 * kMaxAuditFieldBytes before they are bound. Both inserts share one statement text, and the
 * failed-login insert adds an upsert on group_key, so repeated failures by one actor from one
 * network within the same minute raise times on a single row. findAuditEntries counts the matching
 * rows, then reads one page with the newest id first; deleteAuditEntriesBefore removes up to limit
 * of the oldest rows before the cutoff.
 */
#include "collector/store/sql_audit.h"

#include <string_view>
#include <vector>

#include "collector/ingest/report_row.h"
#include "collector/store/sql_dialect.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

// Valid UTF-8 (a byte that begins no character becomes U+FFFD, which PostgreSQL's text needs) of
// at most kMaxAuditFieldBytes, whole characters only.
std::string bounded(std::string_view text) {
  std::string out;
  // Once full, it stays full: later characters are dropped even when they would fit, so the result
  // is a prefix with no gaps. With a limit of 4 and "ab" followed by a 3-byte character, 2 + 3 > 4
  // stops at "ab".
  bool full = false;
  forEachUtf8Lossy(text, [&](char32_t, std::string_view bytes) {
    full = full || out.size() + bytes.size() > kMaxAuditFieldBytes;
    if (!full) {
      out += bytes;
    }
  });
  return out;
}

// The INSERT of one entry with parameters 1 to 7: at, actor, address, kind, detail, times, and the
// group key (a text, or the empty text for none).
std::string insertStatement(const SqlDialect& d) {
  // NULLIF turns the empty seventh text into NULL; NULLs never match each other under a unique
  // index, so entries without a key never conflict.
  return "INSERT INTO audit_log (logged_at, actor, address, kind, detail, times, group_key) "
         "VALUES (" +
         d.instant(1) + ", " + d.text(2) + ", " + d.text(3) + ", " + d.text(4) + ", " + d.text(5) +
         ", " + d.number(6) + ", NULLIF(" + d.text(7) + ", ''))";
}

}  // namespace

bool insertAuditEntry(SqlDatabase& db, const AuditEntry& entry, std::string& error) {
  // An empty at is replaced by the current UTC time; the empty seventh parameter becomes a NULL
  // group key.
  const std::vector<SqlValue> params{entry.at.empty() ? utcTimestampNow() : entry.at,
                                     bounded(entry.actor),
                                     bounded(entry.address),
                                     std::string(auditKindName(entry.kind)),
                                     bounded(entry.detail),
                                     entry.times,
                                     std::string()};
  return db.query(insertStatement(db.dialect()), params, ignoreRows, error);
}

bool countFailedLoginEntry(SqlDatabase& db, const std::string& actor, const std::string& network,
                           const std::string& at, std::string& error) {
  // The key names the minute, the name and the network: one row for each, counted in place.
  const std::string minute = at.substr(0, 16);
  // The minute is the first 16 characters of at (YYYY-MM-DDTHH:MM in ISO form), so failures within
  // the same minute share one key.
  const std::string name(auditKindName(AuditKind::kLoginFailed));
  // The key is built from the raw actor and network and then bounded as a whole.
  const std::vector<SqlValue> params{at,
                                     bounded(actor),
                                     bounded(network),
                                     name,
                                     std::string(),
                                     std::int64_t{1},
                                     bounded(name + " " + minute + " " + actor + " " + network)};
  // On a key already present, only times is raised by 1; logged_at keeps the time of the minute's
  // first failure.
  return db.query(insertStatement(db.dialect()) +
                      " ON CONFLICT (group_key) DO UPDATE SET times = audit_log.times + 1",
                  params, ignoreRows, error);
}

bool findAuditEntries(SqlDatabase& db, const AuditFilter& filter, std::int64_t beforeId,
                      std::size_t offset, std::size_t limit, AuditPage& out, std::string& error) {
  const SqlDialect& d = db.dialect();
  out = {};
  // "1 = 1" lets each filter append " AND ..."; marks follow params.size(), so an actor filter
  // with beforeId gives marks 1 and 2.
  std::string where = " WHERE 1 = 1";
  std::vector<SqlValue> params;
  if (!filter.actor.empty()) {
    params.emplace_back(filter.actor);
    where += " AND actor = " + d.text(params.size());
  }
  if (!filter.kind.empty()) {
    params.emplace_back(filter.kind);
    where += " AND kind = " + d.text(params.size());
  }
  // A beforeId of 0 or less means no cursor: the page starts at the newest entry.
  if (beforeId > 0) {
    params.emplace_back(beforeId);
    where += " AND id < " + d.number(params.size());
  }
  // The count uses the same WHERE, beforeId included, so total counts only the matches below the
  // cursor.
  if (!db.query(
          "SELECT COUNT(*) FROM audit_log" + where, params,
          [&](const SqlRow& row) { out.total = row.number(0); }, error)) {
    return false;
  }
  // Limit and offset are numbered after whatever filter parameters came first.
  params.emplace_back(static_cast<std::int64_t>(limit));
  const std::string limitMark = d.number(params.size());
  params.emplace_back(static_cast<std::int64_t>(offset));
  const std::string offsetMark = d.number(params.size());
  return db.query(
      "SELECT id, " + d.timeText("logged_at") +
          ", actor, address, kind, detail, times FROM audit_log" + where +
          " ORDER BY id DESC LIMIT " + limitMark + " OFFSET " + offsetMark,
      params,
      [&](const SqlRow& row) {
        AuditEntry entry;
        entry.id = row.number(0);
        entry.at = row.text(1);
        entry.actor = row.text(2);
        entry.address = row.text(3);
        entry.kindName = row.text(4);
        // An unknown kind name keeps its text in kindName, while kind falls back to kLogin.
        entry.kind = parseAuditKind(entry.kindName).value_or(AuditKind::kLogin);
        entry.detail = row.text(5);
        entry.times = row.number(6);
        out.rows.push_back(std::move(entry));
      },
      error);
}

bool deleteAuditEntriesBefore(SqlDatabase& db, const std::string& cutoff, std::size_t limit,
                              std::size_t& deleted, std::string& error) {
  const SqlDialect& d = db.dialect();
  deleted = 0;
  const std::vector<SqlValue> params{cutoff, static_cast<std::int64_t>(limit)};
  // The subquery picks the oldest limit rows by logged_at, and deleted counts the RETURNING rows;
  // a limit of 0 deletes none.
  return db.query(
      "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE logged_at < " +
          d.instant(1) + " ORDER BY logged_at LIMIT " + d.number(2) + ") RETURNING id",
      params, [&](const SqlRow&) { ++deleted; }, error);
}

}  // namespace netcheck
