#include "collector/store/reported_names_cache.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

ReportedName named(const char* school, std::int64_t reports, std::int64_t latestId) {
  return ReportedName{
      school, reports, "2026-12-01T08:00:00.000000Z", latestId, "2026-12-02T08:00:00.000000Z", {}};
}

// A whole read again that finds nothing changed keeps the list given out, so that what pages keep
// from it stays valid; any change gives a new list, and a list given out never changes.
TEST(ReportedNamesCache, AWholeReadOfTheSameNamesKeepsTheListGivenOut) {
  ReportedNamesCache cache;
  cache.assign({named("第一中学", 3, 7), named("第二小学", 1, 9)});
  const ReportedNames first = cache.names();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->front().school, "第二小学");  // newest latest report first

  cache.assign({named("第二小学", 1, 9), named("第一中学", 3, 7)});
  EXPECT_EQ(cache.names(), first);
  EXPECT_EQ(cache.reports(), 4);

  cache.assign({named("第二小学", 1, 9), named("第一中学", 2, 7)});  // retention removed one
  const ReportedNames second = cache.names();
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.reports(), 3);
  EXPECT_EQ((*first)[1].reports, 3);  // the list given out before is as it was

  cache.merge({named("第三中学", 1, 12)});
  EXPECT_NE(cache.names(), second);
  EXPECT_EQ(second->size(), 2u);
}

}  // namespace
}  // namespace netcheck
