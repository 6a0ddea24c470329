#include "collector/store/columns.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(FilterSql, NamesOnlyFixedColumnsAndBindsEveryValue) {
  const ReportFilter filter{"x' OR 1=1 --", "电信", "no_dns", "2024-02-28", "2024-02-29"};
  for (const SqlDialect* dialect : {&sqliteDialect(), &postgresDialect()}) {
    const auto condition = filterCondition(filter, 42, *dialect);
    EXPECT_EQ(condition.where.find("OR 1=1"), std::string::npos);
    EXPECT_EQ(condition.where.find("电信"), std::string::npos);
    EXPECT_EQ(condition.where.find("2024"), std::string::npos);
    EXPECT_NE(condition.where.find("no_dns"), std::string::npos);
    EXPECT_EQ(condition.params,
              (std::vector<std::string>{"x' OR 1=1 --", "电信", "2024-02-28", "2024-03-01", "42"}));
  }
  EXPECT_NE(filterCondition(filter, 0, postgresDialect()).where.find("$4::timestamptz"),
            std::string::npos);
}

TEST(FilterSql, TheWalkByIdMatchesTheSameValuesWithoutTheirIndexes) {
  const ReportFilter filter{.school = "第3", .carrier = "移动"};
  for (const SqlDialect* dialect : {&sqliteDialect(), &postgresDialect()}) {
    const auto indexed = filterCondition(filter, 0, *dialect);
    const auto walked = filterCondition(filter, 0, *dialect, FilterPath::kNewestFirst);
    EXPECT_EQ(walked.params, indexed.params);
    const bool pg = dialect == &postgresDialect();
    EXPECT_NE(walked.where.find(pg ? "((school || '') IN" : "+school IN"), std::string::npos);
    EXPECT_NE(walked.where.find(pg ? "((dns_carriers || '') IN" : "+dns_carriers IN"),
              std::string::npos);
    EXPECT_EQ(walked.where.find("ARRAY"), std::string::npos);
    EXPECT_EQ(indexed.where.find("+"), std::string::npos);
  }
}

TEST(FilterSql, RefusesUnknownFlagsAndMalformedDays) {
  EXPECT_FALSE(invalidFilterReason({}));
  EXPECT_FALSE(invalidFilterReason({.flag = "routes_missing", .from = "2024-02-29"}));
  for (const ReportFilter& bad :
       {ReportFilter{.flag = "id"}, ReportFilter{.flag = "no_dns OR 1=1"},
        ReportFilter{.from = "2023-02-29"}, ReportFilter{.to = "2024-13-01"},
        ReportFilter{.to = "2024-1-01"}, ReportFilter{.from = "2024-01-01'"},
        ReportFilter{.from = "１９９９-01-01"}}) {
    EXPECT_TRUE(invalidFilterReason(bad)) << bad.flag << bad.from << bad.to;
  }
  EXPECT_EQ(nextDay("2024-02-28"), "2024-02-29");
  EXPECT_EQ(nextDay("2023-02-28"), "2023-03-01");
  EXPECT_EQ(nextDay("2024-12-31"), "2025-01-01");
}

}  // namespace
}  // namespace netcheck
