#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"

namespace netcheck {

// SQL pieces shared by the two stores.

// The WHERE clause of a filter, with its parameters in order, for one of the two databases: the
// texts of the filter only ever appear as parameters; the clause names fixed columns only.
struct SqlCondition {
  std::string where;  // "" or " WHERE ..."
  std::vector<std::string> params;
};
enum class SqlDialect { kSqlite, kPostgres };
SqlCondition filterCondition(const ReportFilter& filter, std::int64_t beforeId, SqlDialect dialect);
// "id, received_at, ..." in the column order of reportFromColumns, each prefixed with `table`
// (such as "r."), received_at written as the ISO text that ReportRow::receivedAt holds.
std::string reportSelectList(SqlDialect dialect, std::string_view table = {});
// Counts per carrier word from counts per dns_carriers value ("" counts reports without a
// carrier), the most frequent first.
std::vector<CountedText> countCarriers(const std::vector<CountedText>& perJoined);
// The mark of the n-th parameter (counting from 1): "?" or "$n".
std::string sqlParam(SqlDialect dialect, std::size_t n);

}  // namespace netcheck
