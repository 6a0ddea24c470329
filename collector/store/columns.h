#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/sql_dialect.h"
#include "collector/store/store.h"
#include "common/record/client_data.h"

namespace netcheck {

// SQL pieces shared by the two stores, written once over the dialect's differences.

// The WHERE clause of a filter, with its parameters in order, for one of the two databases: the
// texts of the filter only ever appear as parameters; the clause names fixed columns only.
struct SqlCondition {
  std::string where;  // "" or " WHERE ..."
  std::vector<std::string> params;
};
// How a page of a filter finds its rows. kIndexes: the reports of the school names and carrier
// values that match, through their indexes, then the newest of them; right when they are few.
// kNewestFirst: every report newest first, kept when it matches, until the page is full; right when
// they are many, since a page then needs only a short walk. The count is the same either way.
enum class FilterPath { kIndexes, kNewestFirst };
SqlCondition filterCondition(const ReportFilter& filter, std::int64_t beforeId,
                             const SqlDialect& dialect, FilterPath path = FilterPath::kIndexes);
// The wide columns, kept in report_details (one row per report) so that the lists, the counts and
// the filters read a narrow table: the interfaces and the routing table.
bool isDetailColumn(std::string_view name);
inline constexpr std::array<std::string_view, 2> kDetailColumns = {
    clientDataKey(&ClientData::InterfacesInfo), clientDataKey(&ClientData::Routes)};
// The columns that a new report writes, in the order of reportTexts and reportFlags: those of
// reports (`details` false) or of report_details after its report_id (`details` true), as
// "a, b, c".
std::string insertColumns(bool details);
// "r.id, r.received_at, ..." in the column order of reportFromColumns, received_at written as the
// ISO text that ReportRow::receivedAt holds. With `details` the wide columns come from "d." (see
// reportSource); without, they are read as empty texts.
std::string reportSelectList(const SqlDialect& dialect, bool details);
// The FROM clause for reportSelectList: "reports r", joined with its details when asked.
std::string reportSource(bool details);
// Counts per carrier word from counts per dns_carriers value ("" counts reports without a
// carrier), the most frequent first.
std::vector<CountedText> countCarriers(const std::vector<CountedText>& perJoined);
// The query that counts the reports of a filter (with the parameters of filterCondition): from the
// summary tables when the filter is one of school, carrier or flag alone, and otherwise a count
// over the indexed columns.
std::string countQuery(const ReportFilter& filter, std::int64_t beforeId, const SqlDialect& dialect,
                       const SqlCondition& condition);
// One page of a filter, newest first; its last two parameters are the limit and the offset. The ids
// are chosen on the narrow columns first, then only those rows are read.
std::string pageQuery(const SqlDialect& dialect, const SqlCondition& condition);
// Every report of a filter with its details, newest first, in one query.
std::string exportQuery(const SqlDialect& dialect, const SqlCondition& condition);

}  // namespace netcheck
